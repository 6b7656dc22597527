// ZEP version 2: IEEE 802.15.4 PSDUs in UDP datagrams, as modules and the air
// medium exchange them and Wireshark dissects them. One header layout, shared
// by the node's radio and the air medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "phy.h"

namespace zep {

constexpr uint16_t kDefaultPort = 17754;  // the port Wireshark dissects as ZEP

constexpr uint8_t kVersion = 2;
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeAck = 2;
// A board's announcement that it is there (the data layout, any PSDU), so that
// a dispatcher forwards to it before it sends a frame.
constexpr uint8_t kTypeHello = 255;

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
  uint8_t powerReduction;  // reserved in ZEP: our modules' transmit power, see Data
  uint8_t reserved[9];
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

// A data datagram stands for a frame that has just ended, from whoever it
// comes: the sender waits out the frame's airtime, then sends.
struct Data {
  uint8_t channel = 0;
  uint16_t device = 0;
  bool crcMode = true;
  uint8_t lqi = 0;
  uint64_t ntp = 0;
  uint32_t sequence = 0;
  // The sender's transmit power in dB below the module's full +3 dBm (0 to
  // 46 as the radio allows), in the first reserved octet: other software
  // leaves it 0 and so counts as sending at full power, and no claim reaches
  // beyond it.
  uint8_t powerReduction = 0;
  std::vector<uint8_t> psdu;
};

enum class Kind { Data, Ack, Hello, Invalid };

// Classifies a datagram and decodes it. Data and Hello: every field checked
// (preamble, version, length field against the datagram size, PSDU at most 127
// bytes); the PSDU contents are not judged. Ack: sequence number in *ackSequence.
Kind parse(const uint8_t* datagram, size_t size, Data* data, uint32_t* ackSequence);
std::vector<uint8_t> encodeData(const Data& data);
std::vector<uint8_t> encodeAck(uint32_t sequence);

// The wall clock as an NTP time stamp.
uint64_t ntpNow();

// ---- Link quality and RSSI ------------------------------------------------------
// The LQI byte is link quality, 0 worst to 255 best, as other 802.15.4 software
// reads and writes it. It maps to RSSI linearly over the receiver's range:
// LQI 0 is -100 dBm (the sensitivity), 255 is -20 dBm, LQI = (RSSI + 100) x 255 / 80
// rounded; stronger signals read as -20 dBm. Every whole dBm in the range maps to
// its own LQI and back.
constexpr int kLqiWorstDbm = -100;
constexpr int kLqiBestDbm = -20;
constexpr uint8_t kLqiBest = 255;
constexpr int kFullPowerDbm = phy::kMaxTxPowerDbm;  // what powerReduction counts down from
constexpr uint8_t kMaxPowerReduction = phy::kMaxTxPowerDbm - phy::kMinTxPowerDbm;

constexpr uint8_t lqiFromDbm(int dbm) {
  int d = dbm < kLqiWorstDbm ? kLqiWorstDbm : dbm > kLqiBestDbm ? kLqiBestDbm : dbm;
  int span = kLqiBestDbm - kLqiWorstDbm;
  return (uint8_t)(((d - kLqiWorstDbm) * 255 + span / 2) / span);
}
constexpr int dbmFromLqi(uint8_t lqi) {
  int span = kLqiBestDbm - kLqiWorstDbm;
  return kLqiWorstDbm + (lqi * span + 127) / 255;
}
// The transmit power a datagram stands for, in dBm: +3 down to -43.
constexpr int txPowerDbm(uint8_t powerReduction) {
  return kFullPowerDbm -
         (powerReduction > kMaxPowerReduction ? kMaxPowerReduction : powerReduction);
}

}  // namespace zep
