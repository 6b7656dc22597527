// A capture file of the frames on the air: pcap, link type 195 (IEEE 802.15.4
// with FCS), one record per frame, flushed at once so that a capture can be
// read while the air runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace air {

class PcapWriter {
 public:
  static constexpr uint32_t kLinkType = 195;
  ~PcapWriter();
  bool open(const std::string& path, std::string* error);
  void write(const std::vector<uint8_t>& psdu);
  // A record stamped with a time of its own (module time in virtual time, ns).
  void write(const std::vector<uint8_t>& psdu, int64_t timeNs);
  bool isOpen() const { return file_ != nullptr; }

 private:
  FILE* file_ = nullptr;
};

}  // namespace air
