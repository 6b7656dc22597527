// The air's physics, one for both clocks (the real-time medium and the virtual
// time master call the same functions): which receivers a frame reaches, at
// what RSSI, whether it gets through (the loss drawn from the seeded
// generator), and whether a copy counts at its receiver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "stats.h"
#include "topology.h"

namespace air {

// What one link (transmitter to receiver) carried, counted where the
// receiver's statistics are: frames heard, lost, collided at the receiver, and
// the sum of the RSSI of those heard (for their mean).
struct LinkCount {
  uint64_t heard = 0;
  uint64_t lost = 0;
  uint64_t collided = 0;
  int64_t rssiSum = 0;
};

// By transmitter and receiver: node numbers, or senders the topology names by address.
using LinkCounts = std::map<std::pair<Party, Party>, LinkCount>;

// The counts as a tab-separated table with a header line, one link a line
// (transmitter, receiver, heard, lost, collided, RSSI sum), each end its node
// number or the address and port the topology names it by; false, and why,
// when the file cannot be written.
bool writeLinkCounts(const std::string& path, const LinkCounts& links, const Topology& names,
                     std::string* error);

class Propagation {
 public:
  Propagation(Topology topology, uint64_t seed) : topology_(std::move(topology)), rng_(seed) {}

  // The link on which `to` hears `from` (node numbers, or senders the
  // topology names by address), null when it does not; with it the RSSI there
  // of a frame sent powerReduction dB below full power (the link's RSSI is at
  // full power; the reduction comes clamped to the radio's range).
  const Link* reach(Party from, Party to, uint8_t powerReduction, int* rssi) const;
  // Whether a frame over the link at that RSSI gets through: the loss is drawn
  // (when the link has one, whatever the RSSI), and nothing weaker than the
  // receiver's floor is heard.
  bool heard(const Link& link, int rssi);
  // Counts a frame from `from` that `to` heard (at rssi) or lost (parties: two
  // senders of one device ID that the topology names apart count apart); the
  // link's count, for its collisions, or null for an end without a number.
  LinkCount* count(Party from, Party to, bool heard, int rssi);

  const Topology& topology() const { return topology_; }
  const LinkCounts& links() const { return links_; }

 private:
  Topology topology_;
  std::mt19937_64 rng_;
  LinkCounts links_;
};

// A copy of a frame on channel `frame` at a receiver on `receiver` (0: not
// known) counts in the receiver's statistics and its overlaps: a receiver
// that filters by channel itself may get copies of other channels, which are
// no frame at it.
constexpr bool countsAt(uint8_t receiver, uint8_t frame) {
  return receiver == frame || receiver == 0;
}

// What is on the air at a receiver, for the collision count: a frame there
// (heard, or sent: half duplex) that overlaps another collides, and so does
// the other, each counted once, at the receiver and on the link that carried
// it (null: the receiver's own frame, or no link counted). Two forms of one rule, for the order
// frames come in; they count alike when frames come in the order of their starts.
//
inline void collide(ModuleStats* stats, LinkCount* link) {
  stats->collided++;
  if (link)
    link->collided++;
}

// Real time: a frame comes at its end (or placed by its announced start), so
// one that overlaps another may come after it; the recent ones are kept.
class Overlaps {
 public:
  // Frames that ended before horizon are done with; at most kRecent are kept
  // (a flood of datagrams cannot grow it).
  static constexpr size_t kRecent = 64;
  void occupy(ModuleStats* stats, int64_t horizon, int64_t start, int64_t end, bool delivery,
              LinkCount* link = nullptr);
  void clear() { recent_.clear(); }

 private:
  struct Interval {
    int64_t start, end;
    bool counted;  // counted as collided already, or not a delivery
    LinkCount* link;
  };
  std::deque<Interval> recent_;
};

// Virtual time: frames come in the order of their starts, so what occupies
// the receiver now is all that can overlap the next one.
struct Occupancy {
  int64_t busyUntil = 0;
  bool latestCounted = true;  // what occupies it now is counted already, or not a delivery
  LinkCount* latestLink = nullptr;
  void occupy(ModuleStats* stats, int64_t start, int64_t end, bool delivery,
              LinkCount* link = nullptr) {
    if (busyUntil > start) {
      if (!latestCounted)
        collide(stats, latestLink);
      if (delivery)
        collide(stats, link);
      latestCounted = true;
    } else {
      latestCounted = !delivery;
    }
    latestLink = link;
    busyUntil = std::max(busyUntil, end);
  }
};

}  // namespace air
