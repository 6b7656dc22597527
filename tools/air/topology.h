// Which module hears which: links with an RSSI and a loss probability.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>

namespace air {

struct Link {
  int rssi = -40;     // dBm, at the sender's default transmit power (+3 dBm)
  double loss = 0.0;  // probability that a frame on this link is lost
};

// Text form, one link a line ('#' starts a comment):
//   A B RSSI [LOSS]     A and B hear each other
//   A > B RSSI [LOSS]   B hears A
// A and B are node numbers (1..65535), RSSI an integer in dBm (-128..127),
// LOSS a probability from 0 to 1 (default 0). A later line replaces what an
// earlier one said about the same direction.
class Topology {
 public:
  // Without a file every module hears every other at -40 dBm without loss.
  Topology() = default;
  bool parse(std::istream& in, std::string* error);
  bool load(const std::string& path, std::string* error);
  // The link on which `to` hears `from`, or null when it does not (a file
  // links no node to itself).
  const Link* link(uint16_t from, uint16_t to) const;
  bool fromFile() const { return fromFile_; }
  size_t size() const { return links_.size(); }

 private:
  bool fromFile_ = false;
  Link everywhere_;
  std::map<std::pair<uint16_t, uint16_t>, Link> links_;
};

}  // namespace air
