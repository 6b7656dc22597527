// ZEP version 2: IEEE 802.15.4 PSDUs in UDP datagrams, as modules and the air
// medium exchange them and Wireshark dissects them. One header layout, shared
// by the node's radio and the air medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zep {

constexpr uint16_t kDefaultPort = 17754;  // the port Wireshark dissects as ZEP

constexpr uint8_t kVersion = 2;
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeAck = 2;

// A data datagram's fixed part, as on the wire (multi-byte fields big-endian).
struct DataHeader {
  uint8_t preamble[2];  // "EX"
  uint8_t version;
  uint8_t type;
  uint8_t channel;
  uint8_t device[2];
  uint8_t crcMode;  // 1: the PSDU ends in its FCS; 0: LQI mode
  uint8_t lqi;
  uint8_t ntp[8];  // NTP time stamp: seconds since 1900 in the high 32 bits
  uint8_t sequence[4];
  uint8_t reserved[10];
  uint8_t length;  // PSDU octets that follow
};
// An acknowledgement datagram: the sequence number of the datagram it answers.
struct AckDatagram {
  uint8_t preamble[2];
  uint8_t version;
  uint8_t type;
  uint8_t sequence[4];
};
constexpr size_t kDataHeader = sizeof(DataHeader);
constexpr size_t kAckSize = sizeof(AckDatagram);
static_assert(kDataHeader == 32 && kAckSize == 8, "the ZEP v2 layout has no padding");

struct Data {
  uint8_t channel = 0;
  uint16_t device = 0;
  bool crcMode = true;
  uint8_t lqi = 0;
  uint64_t ntp = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> psdu;
};

enum class Kind { Data, Ack, Invalid };

// Classifies a datagram and decodes it. Data: every field checked (preamble,
// version, length field against the datagram size, PSDU at most 127 bytes);
// the PSDU contents are not judged. Ack: sequence number in *ackSequence.
Kind parse(const uint8_t* datagram, size_t size, Data* data, uint32_t* ackSequence);
std::vector<uint8_t> encodeData(const Data& data);
std::vector<uint8_t> encodeAck(uint32_t sequence);

// The wall clock as an NTP time stamp.
uint64_t ntpNow();

// ---- RSSI in the LQI byte ----------------------------------------------------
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

}  // namespace zep
