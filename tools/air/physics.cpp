#include "physics.h"

#include "zep.h"

namespace air {

const Link* Propagation::reach(uint16_t from, uint16_t to, uint8_t powerReduction,
                               int* rssi) const {
  const Link* link = topology_.link(from, to);
  if (link)
    *rssi = link->rssi + (zep::txPowerDbm(powerReduction) - zep::kFullPowerDbm);
  return link;
}

bool Propagation::heard(const Link& link, int rssi) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  bool lost = link.loss > 0 && uniform(rng_) < link.loss;
  return !lost && rssi >= zep::kLqiWorstDbm;
}

void Overlaps::occupy(ModuleStats* stats, int64_t horizon, int64_t start, int64_t end,
                      bool delivery) {
  while (!recent_.empty() && (recent_.front().end < horizon || recent_.size() >= kRecent))
    recent_.pop_front();
  bool collided = false;
  for (Interval& other : recent_) {
    if (other.start >= end || start >= other.end)
      continue;
    collided = true;
    if (!other.counted) {
      stats->collided++;  // what was there collides too
      other.counted = true;
    }
  }
  if (delivery && collided)
    stats->collided++;
  recent_.push_back({start, end, collided || !delivery});
}

}  // namespace air
