// The 2.4 GHz O-QPSK PHY of IEEE 802.15.4 (250 kbit/s): its timing, frame
// sizes and channels, as the emulated radio and the air medium both use them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace phy {

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kByteNs = 32 * kNsPerUs;         // one octet on the air
constexpr int64_t kHeaderBytes = 6;                // preamble, SFD and length byte (SHR + PHR)
constexpr int64_t kSfdOffsetNs = 5 * kByteNs;      // preamble and SFD: the SFD time stamp
constexpr int64_t kBackoffNs = 320 * kNsPerUs;     // unit backoff period of CSMA-CA
constexpr int64_t kCcaNs = 128 * kNsPerUs;         // clear-channel assessment (8 symbols)
constexpr int64_t kTurnaroundNs = 192 * kNsPerUs;  // receive to transmit and back (12 symbols)
constexpr int64_t kAckFrameNs = 352 * kNsPerUs;    // an immediate acknowledgement on the air
constexpr int64_t kAckWaitNs = 864 * kNsPerUs;     // how long a sender waits for it
constexpr size_t kMaxPsdu = 127;                   // largest PSDU, FCS included

// Time on the air of a PSDU of the given length (FCS included).
constexpr int64_t airtimeNs(size_t psduLength) {
  return (kHeaderBytes + (int64_t)psduLength) * kByteNs;
}

// The module's transmit power.
constexpr int kMaxTxPowerDbm = 3;
constexpr int kMinTxPowerDbm = -43;

// The channels of the 2.4 GHz band.
constexpr int kFirstChannel = 11;
constexpr int kLastChannel = 26;
constexpr bool validChannel(int channel) {
  return channel >= kFirstChannel && channel <= kLastChannel;
}

}  // namespace phy
