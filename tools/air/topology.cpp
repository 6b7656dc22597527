/*
 * Turns link descriptions into a lookup from a pair of parties to a link. Parsing splits each line
 * into words, resolves both ends to party numbers and stores a link for each direction heard.
 * Addresses go through one canonical text form, both when a file is read and when a live sender is
 * looked up, so the two match by string comparison. Parsing replaces the earlier contents, and
 * pointers handed out by a lookup point into that storage.
 */
#include "topology.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace air {
namespace {

// The whole text must be one number: strtol has to stop at the terminating zero, and errno is
// cleared first because success leaves an old error in place. On failure *out is untouched.
bool parseInt(const std::string& text, long low, long high, long* out) {
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || value < low || value > high)
    return false;
  *out = value;
  return true;
}

bool parseLoss(const std::string& text, double* out) {
  if (text.empty())
    return false;
  char* end = nullptr;
  double value = strtod(text.c_str(), &end);
  // strtod accepts "nan" and "inf", and overflow yields infinity; isfinite turns them all away.
  if (*end != 0 || !std::isfinite(value) || value < 0.0 || value > 1.0)
    return false;
  *out = value;
  return true;
}

// Stricter than parseInt, whose strtol would let a port such as "+80" through.
bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A sender's address and port as written in a link ("127.0.0.1:17900",
// "[::1]:17900"), into addr; false, and why, when it is none.
bool parseAddress(const std::string& word, sockaddr_storage* addr, socklen_t* length,
                  std::string* why) {
  const std::string quoted = "'" + word + "'";
  std::string host, port;
  bool v6 = word[0] == '[';
  if (v6) {
    size_t close = word.find(']');
    if (close == std::string::npos) {
      *why = quoted + ": an IPv6 address goes in brackets, as [::1]:17900";
      return false;
    }
    host = word.substr(1, close - 1);
    std::string rest = word.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') {
      *why = quoted + ": expected ':PORT' after the bracketed address";
      return false;
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = word.find(':');
    // A second colon without brackets means a bare IPv6 address, where the port could not be told
    // from the last group.
    if (colon != std::string::npos && word.find(':', colon + 1) != std::string::npos) {
      *why = quoted + ": an IPv6 address goes in brackets, as [::1]:17900";
      return false;
    }
    host = word.substr(0, colon);
    port = colon == std::string::npos ? std::string() : word.substr(colon + 1);
  }
  memset(addr, 0, sizeof *addr);
  auto* in = (sockaddr_in*)addr;
  auto* in6 = (sockaddr_in6*)addr;
  // Both pointers view the same zeroed storage; the family, port and length are filled in only
  // once the port has passed its checks.
  bool numeric = v6 ? inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1
                    : inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1;
  if (!numeric) {
    *why = quoted + ": '" + host + "' is no " +
           (v6 ? "IPv6 address" : "IPv4 address (a.b.c.d; IPv6 goes in brackets)");
    return false;
  }
  long number = 0;
  if (port.empty()) {
    *why = quoted + " has no port: write HOST:PORT";
    return false;
  }
  if (!allDigits(port) || !parseInt(port, 1, 65535, &number)) {
    *why = quoted + ": the port goes from 1 to 65535";
    return false;
  }
  if (v6) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)number);
    *length = sizeof(sockaddr_in6);
  } else {
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)number);
    *length = sizeof(sockaddr_in);
  }
  return true;
}

// Whether a word is meant as an address rather than a node number.
bool looksLikeAddress(const std::string& word) {
  return word[0] == '[' || word.find_first_of(".:") != std::string::npos;
}

}  // namespace

std::string Topology::canonical(const sockaddr* addr, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET && length >= (socklen_t)sizeof(sockaddr_in)) {
    auto* in = (const sockaddr_in*)addr;
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && length >= (socklen_t)sizeof(sockaddr_in6)) {
    auto* in6 = (const sockaddr_in6*)addr;
    std::string port = std::to_string(ntohs(in6->sin6_port));
    // A dual-stack socket sees IPv4 senders so: one name for one sender.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + port;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + port;
  }
  return std::string();
}

bool Topology::parse(std::istream& in, std::string* error) {
  // Set before any line is read, so a file without links means nobody hears anybody, not the
  // default of everyone. A bad line returns at once and keeps the links stored before it.
  fromFile_ = true;
  links_.clear();
  named_.clear();
  addresses_.clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    size_t hash = line.find('#');
    if (hash != std::string::npos)
      line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty())
      continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    bool oneWay = w.size() >= 2 && w[1] == ">";
    // With the ">" gone, both forms have the same word positions: two ends, RSSI, optional loss.
    if (oneWay)
      w.erase(w.begin() + 1);
    if (w.size() < 3 || w.size() > 4) {
      return fail("expected 'A B RSSI [LOSS]' or 'A > B RSSI [LOSS]'");
    }
    Party ends[2];
    for (int i = 0; i < 2; i++) {
      const std::string& word = w[i];
      long node = 0;
      if (!looksLikeAddress(word)) {
        if (!parseInt(word, 1, 65535, &node))
          return fail("node numbers go from 1 to 65535");
        ends[i] = (Party)node;
        continue;
      }
      sockaddr_storage addr;
      socklen_t length = 0;
      std::string why;
      if (!parseAddress(word, &addr, &length, &why))
        return fail(why);
      std::string key = canonical((const sockaddr*)&addr, length);
      // The first new address gets 65536, the next 65537, above any node number. A known key keeps
      // its party and adds nothing to addresses_, so party minus kFirstNamed stays a valid index
      // there.
      auto found = named_.emplace(key, kFirstNamed + (Party)addresses_.size());
      if (found.second)
        addresses_.push_back(key);
      ends[i] = found.first->second;
    }
    Party a = ends[0], b = ends[1];
    long rssi;
    // Compared as parties, so two spellings of one address count as the same node.
    if (a == b)
      return fail("a link needs two different nodes");
    if (!parseInt(w[2], -128, 127, &rssi))
      return fail("RSSI is an integer in dBm, -128 to 127");
    Link link;
    link.rssi = (int)rssi;
    if (w.size() == 4 && !parseLoss(w[3], &link.loss)) {
      return fail("LOSS is a probability from 0 to 1");
    }
    // Assignment overwrites one direction at a time: "1 2 -60" followed by "1 > 2 -80" leaves 2 to
    // 1 at -60.
    links_[{a, b}] = link;
    if (!oneWay)
      links_[{b, a}] = link;
  }
  return true;
}

bool Topology::load(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::string why;
  if (!parse(in, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

Party Topology::named(const sockaddr* addr, socklen_t length) const {
  if (named_.empty())
    return 0;
  // An unsupported family gives an empty key, which parse never stores, so it ends as 0 too.
  auto it = named_.find(canonical(addr, length));
  return it == named_.end() ? 0 : it->second;
}

const Link* Topology::link(Party from, Party to) const {
  // Without a file, senders that share a device ID (other software's boards
  // of one binary) hear each other too.
  if (!fromFile_)
    return &everywhere_;
  if (from == to)
    return nullptr;
  auto it = links_.find({from, to});
  // The pointer stays valid until the next parse clears the map or the topology goes away.
  return it == links_.end() ? nullptr : &it->second;
}

}  // namespace air
