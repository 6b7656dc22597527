// The C library's memcpy and memset as the firmware calls them: the host build
// of the firmware objects calls these instead (their symbols renamed at build),
// so that virtual time charges the cycles the chip's library takes.
#include <string.h>

#include "cpu_cost.h"

extern "C" void __sanitizer_cov_trace_pc(void);

namespace host {
namespace {

// The word-aligned path of the chip's memcpy: loops of 64, 16 and 4 bytes,
// then a byte and a half-word.
int64_t loop(size_t count, int64_t body, int64_t none) {
  return count == 0 ? none : 2 + body * (int64_t)count - 1;
}

int64_t memcpyAligned(size_t n) {
  int64_t c = 2 + 4 + 4;  // call, alignment test, return
  c += loop(n / 64, 38, 3);
  c += loop(n % 64 / 16, 14, 3);
  c += loop(n % 16 / 4, 6, 3);
  size_t tail = n % 4;
  c += tail == 0 ? 3 : 6 + (tail < 2 ? 2 : 4);
  return c;
}

int64_t memsetAligned(size_t n) {
  int64_t c = 15;  // call, saving registers, alignment test
  size_t tail = n % 4;
  int64_t bytes = 6 * (int64_t)tail;
  if (n <= 3)
    return c + 2 + (n == 0 ? 2 : 1 + bytes) + 7;
  c += 6;
  if (n >= 16) {
    c += 9 + 9 * (int64_t)(n / 16);
    if (n & 12)
      c += 5 + 5 * (int64_t)((n & 12) / 4) + (tail == 0 ? 2 : 1 + bytes);
    else
      c += 5 + (tail != 0 ? 2 + bytes : 3);
  } else {
    c += 9 + 5 * (int64_t)((n & 12) / 4) + (tail == 0 ? 2 : 1 + bytes);
  }
  return c + 7;
}

// Charges cycles as the blocks of firmware code they are worth, the rest
// carried to the next charge; in real time a block charges nothing.
void charge(int64_t cycles) {
#if KW_CPU_COST
  static int64_t carried = 0;
  int64_t quarters = cycles * 4 + carried;
  for (; quarters >= kQuartersPerBlock; quarters -= kQuartersPerBlock) __sanitizer_cov_trace_pc();
  carried = quarters;
#else
  (void)cycles;
#endif
}

}  // namespace

int64_t chipMemcpyCycles(size_t n, bool misaligned) {
  if (!misaligned)
    return memcpyAligned(n);
  // A byte loop below 8 bytes; above, the word loops after a few more tests.
  if (n < 4)
    return memcpyAligned(n) - 2;
  if (n < 8)
    return 28 + 6 * (int64_t)(n - 4);
  return memcpyAligned(n) + 8;
}

int64_t chipMemsetCycles(size_t n, unsigned misalignment) {
  if (misalignment == 0)
    return memsetAligned(n);
  size_t head = n < 4 - misalignment ? n : 4 - misalignment;
  return memsetAligned(n - head) + 6 * (int64_t)head + 4;
}

}  // namespace host

extern "C" void* kwChipMemcpy(void* dst, const void* src, size_t n) {
  host::charge(host::chipMemcpyCycles(n, (((uintptr_t)dst | (uintptr_t)src) & 3) != 0));
  return memcpy(dst, src, n);
}

extern "C" void* kwChipMemset(void* dst, int value, size_t n) {
  host::charge(host::chipMemsetCycles(n, (unsigned)((uintptr_t)dst & 3)));
  return memset(dst, value, n);
}
