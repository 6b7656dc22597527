// The frame check sequence as the tests expect it, computed apart from the code
// under test: CRC-16/KERMIT as the CCITT polynomial x^16 + x^12 + x^5 + 1
// divided most significant bit first over bit-reversed bytes, the remainder
// reversed. Its check value ("123456789" -> 0x2189) anchors it.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

inline uint16_t reverse16(uint16_t v) {
  uint16_t r = 0;
  for (int i = 0; i < 16; i++) r = (uint16_t)(r | (((v >> i) & 1) << (15 - i)));
  return r;
}

inline uint16_t fcs(const std::vector<uint8_t>& bytes) {
  uint16_t reg = 0;
  for (uint8_t b : bytes) {
    for (int i = 0; i < 8; i++) {  // least significant bit first on the air
      bool top = ((reg >> 15) & 1) != ((b >> i) & 1);
      reg = (uint16_t)(reg << 1);
      if (top)
        reg ^= 0x1021;
    }
  }
  return reverse16(reg);
}

// The frame with its FCS appended, low byte first.
inline std::vector<uint8_t> withFcs(std::vector<uint8_t> frame) {
  uint16_t crc = fcs(frame);
  frame.push_back((uint8_t)crc);
  frame.push_back((uint8_t)(crc >> 8));
  return frame;
}

}  // namespace reference
