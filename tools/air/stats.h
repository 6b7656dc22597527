// What the air medium counts for each module, in real and in virtual time,
// and the table it prints them in.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace air {

struct ModuleStats {
  uint64_t sent = 0;       // frames the module put on the air
  uint64_t delivered = 0;  // frames forwarded to it
  uint64_t lost = 0;       // frames its links lost
  uint64_t collided = 0;   // frames forwarded to it that overlapped another at it
};

// The statistics' header line and a line for each module.
std::string statsTable(const std::map<uint16_t, ModuleStats>& stats);

}  // namespace air
