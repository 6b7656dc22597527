// What modules and the air medium exchange: ZEP version 2 datagrams over UDP
// carrying IEEE 802.15.4 PSDUs with their FCS, and the 2.4 GHz O-QPSK timing
// both sides use for airtime. Shared by the node program and kestrelwaves-air.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace air {

constexpr uint16_t kDefaultPort = 17754;  // the port Wireshark dissects as ZEP

// ---- PHY timing (2.4 GHz O-QPSK, 250 kbit/s) ---------------------------------
constexpr int64_t kUsNs = 1000;
constexpr int64_t kByteNs = 32 * kUsNs;
constexpr int64_t kPhyHeaderBytes = 6;  // preamble, SFD and length byte
constexpr int64_t kBackoffNs = 320 * kUsNs;
constexpr int64_t kCcaNs = 128 * kUsNs;
constexpr int64_t kTurnaroundNs = 192 * kUsNs;
constexpr int64_t kAckFrameNs = 352 * kUsNs;
constexpr int64_t kAckWaitNs = 864 * kUsNs;
constexpr size_t kMaxPsdu = 127;
constexpr size_t kMinPsdu = 5;  // frame control, sequence number, FCS

// Time on the air of a PSDU of the given length (FCS included).
constexpr int64_t airtimeNs(size_t psduLength) {
  return (kPhyHeaderBytes + (int64_t)psduLength) * kByteNs;
}

// ---- FCS ---------------------------------------------------------------------
// The 802.15.4 FCS: CRC-16/KERMIT (reflected 0x1021, initial 0), sent low byte first.
uint16_t fcs(const uint8_t* data, size_t size);
// Whether the last two bytes of psdu are the FCS of the bytes before them.
bool fcsGood(const uint8_t* psdu, size_t size);

// ---- RSSI in the ZEP LQI byte ------------------------------------------------
// The LQI byte carries a signed dBm value offset by 128: 0 is -128 dBm, 88 is
// -40 dBm, 128 is 0 dBm, 255 is +127 dBm. Monotonic (stronger is higher, as an
// LQI reads) and lossless over the whole 8-bit range. From a module to the
// air the same byte carries the module's transmit power.
constexpr uint8_t lqiFromDbm(int dbm) {
  return (uint8_t)((dbm < -128 ? -128 : dbm > 127 ? 127 : dbm) + 128);
}
constexpr int dbmFromLqi(uint8_t lqi) {
  return (int)lqi - 128;
}

// ---- ZEP version 2 -----------------------------------------------------------
constexpr size_t kZepDataHeader = 32;
constexpr size_t kZepAckSize = 8;
constexpr uint8_t kZepTypeData = 1;
constexpr uint8_t kZepTypeAck = 2;

struct ZepData {
  uint8_t channel = 0;
  uint16_t device = 0;
  bool crcMode = true;
  uint8_t lqi = 0;
  uint64_t ntp = 0;  // NTP time stamp: seconds since 1900 in the high 32 bits
  uint32_t sequence = 0;
  std::vector<uint8_t> psdu;
};

enum class ZepKind { Data, Ack, Invalid };

// Classifies a datagram and decodes it. Data: every field checked (magic,
// version, length field against the datagram size, PSDU at most 127 bytes);
// the PSDU contents are not judged. Ack: sequence number in *ackSequence.
ZepKind zepParse(const uint8_t* datagram, size_t size, ZepData* data, uint32_t* ackSequence);
std::vector<uint8_t> zepEncodeData(const ZepData& data);
std::vector<uint8_t> zepEncodeAck(uint32_t sequence);

// The wall clock as an NTP time stamp.
uint64_t ntpNow();

}  // namespace air
