/*
 * Formats the per-module counters as a fixed-width text table, rows in ascending node order
 * because the map is sorted by node; an empty map gives the header alone.
 */
#include "stats.h"

#include <cstdio>

namespace air {

std::string statsTable(const std::map<uint16_t, ModuleStats>& stats) {
  std::string text = "   node       sent  delivered       lost   collided\n";
  for (const auto& entry : stats) {
    const ModuleStats& s = entry.second;
    char line[96];
    snprintf(line, sizeof line, "  %5u %10llu %10llu %10llu %10llu\n", entry.first,
             (unsigned long long)s.sent, (unsigned long long)s.delivered,
             (unsigned long long)s.lost, (unsigned long long)s.collided);
    text += line;
  }
  return text;
}

}  // namespace air
