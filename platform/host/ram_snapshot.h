// The idle heuristic's view of the firmware's static RAM.
#pragma once

#include <cstddef>

namespace host {

// Brings copy up to live; false when they differed.
bool syncRam(unsigned char* copy, const unsigned char* live, size_t n);

}  // namespace host
