/*
 * Decides what a frame does at a receiver and keeps the tallies. A caller takes the link and RSSI
 * from reach(), passes them to heard(), and records the outcome with count(), whose pointer goes
 * on to Overlaps::occupy() so that a later collision lands on the right link.
 */
#include "physics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "zep.h"

namespace air {

const Link* Propagation::reach(Party from, Party to, uint8_t powerReduction, int* rssi) const {
  const Link* link = topology_.link(from, to);
  if (link)
    *rssi = link->rssi + (zep::txPowerDbm(powerReduction) - zep::kFullPowerDbm);
  return link;
}

// A link without loss draws nothing, so the generator's sequence depends on which lossy links are
// asked about and in what order. A loss of 0.25 loses draws below 0.25.
bool Propagation::heard(const Link& link, int rssi) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  bool lost = link.loss > 0 && uniform(rng_) < link.loss;
  return !lost && rssi >= zep::kLqiWorstDbm;
}

LinkCount* Propagation::count(Party from, Party to, bool heard, int rssi) {
  if (from == 0 || to == 0)
    return nullptr;  // as the module statistics: senders without a number are not reported
  LinkCount& c = links_[{from, to}];
  if (heard) {
    c.heard++;
    c.rssiSum += rssi;
  } else {
    c.lost++;
  }
  // Stays valid as links are added, since a std::map does not move its elements; Overlaps holds on
  // to it.
  return &c;
}

bool writeLinkCounts(const std::string& path, const LinkCounts& links, const Topology& names,
                     std::string* error) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  fputs("transmitter\treceiver\theard\tlost\tcollided\trssi_sum\n", f);
  auto name = [&](Party party) {
    std::string address = names.address(party);
    return address.empty() ? std::to_string(party) : address;
  };
  for (const auto& entry : links) {
    const LinkCount& c = entry.second;
    fprintf(f, "%s\t%s\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRId64 "\n",
            name(entry.first.first).c_str(), name(entry.first.second).c_str(), c.heard, c.lost,
            c.collided, c.rssiSum);
  }
  // Read before fclose, which ends the stream and can itself fail on the last buffered bytes.
  bool ok = !ferror(f);
  if (fclose(f) != 0 || !ok) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

void Overlaps::occupy(ModuleStats* stats, int64_t horizon, int64_t start, int64_t end,
                      bool delivery, LinkCount* link) {
  while (!recent_.empty() && (recent_.front().end < horizon || recent_.size() >= kRecent))
    recent_.pop_front();
  bool collided = false;
  for (Interval& other : recent_) {
    // Ends are exclusive: 0 to 10 and 10 to 20 do not collide.
    if (other.start >= end || start >= other.end)
      continue;
    collided = true;
    if (!other.counted) {
      collide(stats, other.link);  // what was there collides too
      other.counted = true;
    }
  }
  if (delivery && collided)
    collide(stats, link);
  // Deliveries at 0-10, 5-15 and 12-20 give three collisions: the third finds the second already
  // counted and adds only itself.
  recent_.push_back({start, end, collided || !delivery, link});
}

}  // namespace air
