// Which module hears which: links with an RSSI and a loss probability.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace air {

struct Link {
  int rssi = -40;     // dBm, at the sender's default transmit power (+3 dBm)
  double loss = 0.0;  // probability that a frame on this link is lost
};

// One end of a link: a node number (1..65535), or above that a sender the file
// names by its address and port.
using Party = uint32_t;

// Text form, one link a line ('#' starts a comment):
//   A B RSSI [LOSS]     A and B hear each other
//   A > B RSSI [LOSS]   B hears A
// A and B are node numbers (1..65535) or senders by UDP address and port
// (127.0.0.1:17900, [::1]:17900), RSSI an integer in dBm (-128..127), LOSS a
// probability from 0 to 1 (default 0). A later line replaces what an earlier
// one said about the same direction.
class Topology {
 public:
  // Without a file every module hears every other at -40 dBm without loss.
  Topology() = default;
  bool parse(std::istream& in, std::string* error);
  bool load(const std::string& path, std::string* error);
  // The link on which `to` hears `from`, or null when it does not (a file
  // links no node to itself).
  const Link* link(Party from, Party to) const;
  // The party of a sender at that address: the one the file names it by, or
  // 0 when it does not (then its device ID is its party).
  Party named(const sockaddr* addr, socklen_t length) const;
  // The address a named party stands for ("HOST:PORT", canonical), empty for a node number.
  std::string address(Party party) const {
    return party >= kFirstNamed && party - kFirstNamed < addresses_.size()
               ? addresses_[party - kFirstNamed]
               : std::string();
  }
  bool namesAddresses() const { return !addresses_.empty(); }
  bool fromFile() const { return fromFile_; }
  size_t size() const { return links_.size(); }

  // A sender's address and port as a file names it: "a.b.c.d:PORT" or
  // "[v6]:PORT", an IPv4-mapped IPv6 address as IPv4; empty for other families.
  static std::string canonical(const sockaddr* addr, socklen_t length);

 private:
  static constexpr Party kFirstNamed = 65536;
  bool fromFile_ = false;
  Link everywhere_;
  std::map<std::pair<Party, Party>, Link> links_;
  std::map<std::string, Party> named_;  // canonical address to its party
  std::vector<std::string> addresses_;  // by party - kFirstNamed
};

}  // namespace air
