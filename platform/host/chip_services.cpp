// The chip services on the host, and the register map's entry point.
#include <csignal>

#include "chip.h"
#include "models.h"
#include "pins.h"

namespace host {
namespace {

constexpr int64_t kWatchdogNs = 2000 * kNsPerMs;

volatile sig_atomic_t gWakeRequested = 0;
bool gSleeping = false;

// The chip's own services: the watchdog, and the sleep state.
class Chip : public Model {
 public:
  bool armed = false;
  bool paused = false;
  int64_t lastFeed = 0;
  int64_t stalledAtFeed = 0;  // host stalls are no firmware time
  void reset() override {
    armed = paused = false;
    lastFeed = stalledAtFeed = 0;
    gWakeRequested = 0;
    gSleeping = false;
  }
  // Expiry is checked at interrupt points; it is no event to wait for, so
  // that an idle wait never runs into it.
  void advance(int64_t now) override {
    int64_t unfed = now - lastFeed - (hostStalledNs() - stalledAtFeed);
    if (armed && !paused && unfed >= kWatchdogNs) {
      armed = false;
      throw WatchdogReset{};
    }
  }
};

Chip gChip;

}  // namespace

Model& chipModel() {
  return gChip;
}

void watchdogFeed() {
  gChip.lastFeed = nowNs();
  gChip.stalledAtFeed = hostStalledNs();
}
void watchdogPause(bool paused) {
  gChip.paused = paused;
  watchdogFeed();
}

void requestWake() {
  gWakeRequested = 1;
  kick();
}
bool sleeping() {
  return gSleeping;
}

}  // namespace host

using namespace host;

extern "C" int32u regRead(RegId reg) {
  interruptPoint();
  uint32_t value = 0;
  if (!board::regRead(reg, &value))
    value = 0;
  return value;
}

extern "C" void regWrite(RegId reg, int32u value) {
  board::regWrite(reg, value);
  interruptPoint();
}

extern "C" void halInit(void) {
  interruptPoint();
  gChip.armed = true;
  watchdogFeed();
  halPowerUp();
}

extern "C" void halPowerUp(void) {
  interruptPoint();
  uartSetPowered(true);
  halInternalInitTimer1();
}

extern "C" void halInitButton(void) {
  // The button shares the receive-enable pin: input with its pull-up selected.
  gpioConfigure(PIN_RXEN, GPIOCFG_IN_PUD);
  interruptPoint();
}

extern "C" void halGpioConfig(int32u gpio, int32u config) {
  gpioConfigure((int)gpio, (int)config);
  interruptPoint();
}

extern "C" void halInternalResetWatchDog(void) {
  // The firmware is here, feeding: an idle wait inside the feed cannot starve it.
  watchdogPause(true);
  idleHint(false, __builtin_return_address(0));
  watchdogPause(false);
}

namespace {
int32u millisecondTick(const void* site) {
  idleHint(true, site);
  return (int32u)(nowNs() / kNsPerMs);
}
}  // namespace

extern "C" int32u halCommonGetInt32uMillisecondTick(void) {
  return millisecondTick(__builtin_return_address(0));
}

extern "C" int16u halCommonGetInt16uMillisecondTick(void) {
  return (int16u)millisecondTick(__builtin_return_address(0));
}

extern "C" void halCommonDelayMicroseconds(int16u us) {
  int64_t until = nowNs() + (int64_t)us * kNsPerUs;
  while (nowNs() < until) waitUntil(until);
}

// The host keeps no random generator of its own: the radio draws its own numbers.
extern "C" void halCommonSeedRandom(int32u seed) {
  (void)seed;
  interruptPoint();
}

extern "C" void temperatureSensor_Init(void) {
  interruptPoint();
}

extern "C" int32u _disableBasePri(void) {
  int32u previous = irqMasked() ? 1 : 0;
  setMasked(true);
  return previous;
}

extern "C" void _writeBasePri(int32u level) {
  setMasked(level != 0);
  interruptPoint();
}

extern "C" void _enableBasePri(void) {
  setMasked(false);
  interruptPoint();
}

extern "C" void halInternalAssertHalt(void) {
  uartFlush();
  throw Halt{};
}

extern "C" StStatus halSleepForQsWithOptions(int32u* duration, int32u gpioWakeBitMask) {
  const int64_t kQuarterNs = 250 * kNsPerMs;
  int64_t start = nowNs();
  int64_t deadline = *duration ? start + (int64_t)*duration * kQuarterNs : kNever;
  gSleeping = true;
  gWakeRequested = 0;
  uartSetPowered(false);
  watchdogPause(true);
  gpioTakeChanges(gpioWakeBitMask);
  bool early = false;
  struct Awake {
    ~Awake() {
      gSleeping = false;
      uartSetPowered(true);
      watchdogPause(false);
    }
  } awake;
  for (;;) {
    if (gpioTakeChanges(gpioWakeBitMask) != 0 || gWakeRequested) {
      early = nowNs() < deadline;
      break;
    }
    if (nowNs() >= deadline)
      break;
    waitUntil(deadline);
  }
  gWakeRequested = 0;
  if (early && deadline != kNever) {
    int64_t left = deadline - nowNs();
    *duration = (int32u)(left / kQuarterNs);  // whole quarters left
    return ST_SLEEP_INTERRUPTED;
  }
  if (early)
    return ST_SLEEP_INTERRUPTED;
  *duration = 0;
  return ST_SUCCESS;
}
