// Built optimised and without sanitizers in every preset (see CMakeLists.txt):
// it runs at every idle hint, and the firmware's sections hold the address
// sanitizer's red zones between its globals, which a checked read would report.
#include "ram_snapshot.h"

#include <cstdint>
#include <cstring>

namespace host {

bool syncRam(unsigned char* copy, const unsigned char* live, size_t n) {
  bool same = true;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t was, is;
    std::memcpy(&was, copy + i, sizeof was);
    std::memcpy(&is, live + i, sizeof is);
    if (was != is) {
      std::memcpy(copy + i, &is, sizeof is);
      same = false;
    }
  }
  for (; i < n; i++) {
    if (copy[i] != live[i]) {
      copy[i] = live[i];
      same = false;
    }
  }
  return same;
}

}  // namespace host
