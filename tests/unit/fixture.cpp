#include "fixture.h"

#include <cstddef>
#include <vector>

int kwFirmwareMain(void);

// The firmware's initialised data and zeroed data, in sections of their own
// (see the host build): the power-on image is taken before any test runs and
// put back for every test, as the chip's start-up does at reset.
extern "C" {
extern unsigned char __start_kw_firmware_data[], __stop_kw_firmware_data[];
extern unsigned char __start_kw_firmware_bss[], __stop_kw_firmware_bss[];
}

namespace {

// Byte by byte, without the sanitizer's checks: the sections hold the
// sanitizer's red zones between the firmware's globals.
__attribute__((no_sanitize("address"))) void copyBytes(unsigned char* to, const unsigned char* from,
                                                       size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<volatile unsigned char*>(to)[i] = from[i];
}

__attribute__((no_sanitize("address"))) void zeroBytes(unsigned char* to, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<volatile unsigned char*>(to)[i] = 0;
}

__attribute__((no_sanitize("address"))) std::vector<unsigned char> powerOnData() {
  std::vector<unsigned char> image(__stop_kw_firmware_data - __start_kw_firmware_data);
  copyBytes(image.data(), __start_kw_firmware_data, image.size());
  return image;
}

const std::vector<unsigned char> gPowerOnData = powerOnData();

}  // namespace

void resetFirmwareState() {
  copyBytes(__start_kw_firmware_data, gPowerOnData.data(), gPowerOnData.size());
  zeroBytes(__start_kw_firmware_bss, (size_t)(__stop_kw_firmware_bss - __start_kw_firmware_bss));
}

host::Stop::Reason runFirmwareUntil(int64_t ms) {
  host::setStopTime(ms * host::kNsPerMs);
  try {
    kwFirmwareMain();
  } catch (const host::Stop& stop) {
    host::setStopTime(host::kNever);
    return stop.reason;
  }
  return host::Stop::TestDone;
}

void runFor(int64_t ms) {
  int64_t until = host::nowNs() + ms * host::kNsPerMs;
  while (host::nowNs() < until) host::waitUntil(until);
}
