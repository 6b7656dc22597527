#include "topology.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace air {
namespace {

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
  if (*end != 0 || !std::isfinite(value) || value < 0.0 || value > 1.0)
    return false;
  *out = value;
  return true;
}

}  // namespace

bool Topology::parse(std::istream& in, std::string* error) {
  fromFile_ = true;
  links_.clear();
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
    if (oneWay)
      w.erase(w.begin() + 1);
    if (w.size() < 3 || w.size() > 4) {
      return fail("expected 'A B RSSI [LOSS]' or 'A > B RSSI [LOSS]'");
    }
    long a, b, rssi;
    if (!parseInt(w[0], 1, 65535, &a) || !parseInt(w[1], 1, 65535, &b)) {
      return fail("node numbers go from 1 to 65535");
    }
    if (a == b)
      return fail("a link needs two different nodes");
    if (!parseInt(w[2], -128, 127, &rssi))
      return fail("RSSI is an integer in dBm, -128 to 127");
    Link link;
    link.rssi = (int)rssi;
    if (w.size() == 4 && !parseLoss(w[3], &link.loss)) {
      return fail("LOSS is a probability from 0 to 1");
    }
    links_[{(uint16_t)a, (uint16_t)b}] = link;
    if (!oneWay)
      links_[{(uint16_t)b, (uint16_t)a}] = link;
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

const Link* Topology::link(uint16_t from, uint16_t to) const {
  // Without a file, senders that share a device ID (other software's boards
  // of one binary) hear each other too.
  if (!fromFile_)
    return &everywhere_;
  if (from == to)
    return nullptr;
  auto it = links_.find({from, to});
  return it == links_.end() ? nullptr : &it->second;
}

}  // namespace air
