// A data frame's MAC header laid out by hand, apart from the code under test:
// frame control (its second byte 0x88: short addresses both ways), sequence
// number, PAN ID, destination and source, each low byte first.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

inline std::vector<uint8_t> macHeader(uint8_t fcf0, uint8_t seq, uint16_t pan, uint16_t dst,
                                      uint16_t src) {
  return {fcf0,
          0x88,
          seq,
          (uint8_t)pan,
          (uint8_t)(pan >> 8),
          (uint8_t)dst,
          (uint8_t)(dst >> 8),
          (uint8_t)src,
          (uint8_t)(src >> 8)};
}

}  // namespace reference
