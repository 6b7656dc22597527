// A capture file of the frames on the air: pcap, one record per frame,
// flushed at once so that a capture can be read while the air runs. Two
// forms: the frames themselves (IEEE 802.15.4 with FCS, link type 195, the
// default), or each transmission as its ZEP v2 datagram in raw IPv4 (link
// type 228), its device ID the transmitting node: a relayed copy keeps the
// MAC source and destination of the original, so only the air can tell who
// sent it. Those records go from UDP port 0 (no socket sent them) to the ZEP
// port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace air {

class PcapWriter {
 public:
  enum class Form { Frames, Zep };
  static constexpr uint32_t kFramesLinkType = 195;
  static constexpr uint32_t kZepLinkType = 228;
  ~PcapWriter();
  bool open(const std::string& path, Form form, std::string* error);
  void write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel);
  // A record stamped with a time of its own (module time in virtual time, ns).
  void write(const std::vector<uint8_t>& psdu, uint16_t transmitter, uint8_t channel,
             int64_t timeNs);
  bool isOpen() const { return file_ != nullptr; }
  // A write failed (a full disk): said once on standard error, and nothing
  // more is written, so that the capture ends on a whole record.
  bool failed() const { return failed_; }

 private:
  void flush();
  FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
  Form form_ = Form::Frames;
  uint32_t sequence_ = 0;
};

}  // namespace air
