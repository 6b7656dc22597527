// The chip's CPU cost that virtual time charges for the firmware's code.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace host {

// Quarters of a cycle of the chip's 24 MHz clock (the one the UART divisor is
// computed from): a quarter is 125/12 ns. Fitted to the Cortex-M3 build's own
// cycle counts of the calibration cases (bench/cpu_calibration: the core's
// instruction timings, no flash wait state): 8.5 cycles for a basic block of
// the host build's firmware code, 8.25 for an entry into the platform (the
// call and a register access or library stub on the chip).
constexpr int64_t kQuartersPerBlock = 34;
constexpr int64_t kQuartersPerCall = 33;

// The chip's C library copies and fills by words; its cycles for n bytes,
// call and return included, by the same timings. misaligned: either pointer
// off a word boundary.
int64_t chipMemcpyCycles(size_t n, bool misaligned);
int64_t chipMemsetCycles(size_t n, unsigned misalignment);

}  // namespace host
