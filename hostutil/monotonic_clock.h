// The host's monotonic clock in nanoseconds.
#pragma once

#include <time.h>

#include <cstdint>

namespace hostutil {

inline int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

}  // namespace hostutil
