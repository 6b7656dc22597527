// A capture file of the frames on the air: pcap, link type 228 (raw IPv4),
// one record per frame, flushed at once so that a capture can be read while
// the air runs. Each record is the ZEP v2 datagram of the transmission, its
// device ID the transmitting node: a relayed copy keeps the MAC source and
// destination of the original, so only the air can tell who sent it. The
// records go from UDP port 0 (no socket sent them) to the ZEP port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace air {

class PcapWriter {
 public:
  static constexpr uint32_t kLinkType = 228;
  ~PcapWriter();
  bool open(const std::string& path, std::string* error);
  void write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel);
  // A record stamped with a time of its own (module time in virtual time, ns).
  void write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel,
             int64_t timeNs);
  bool isOpen() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
  uint32_t sequence_ = 0;
};

}  // namespace air
