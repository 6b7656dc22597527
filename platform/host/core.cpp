// Clock, scheduling and the interrupt controller of the emulated platform.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>

#include "host.h"
#include "models.h"
#include "monotonic_clock.h"

namespace host {
namespace {

// Cost in module time of one entry into the platform, in virtual time.
constexpr int64_t kCallCostNs = 100;
// Longest idle wait of a firmware that does not read the clock.
constexpr int64_t kIdleWakeNs = 10 * kNsPerMs;
// How often a running firmware looks at outside input.
constexpr int64_t kPollIntervalNs = 200 * kNsPerUs;

Config gConfig;
int64_t gVirtualNow = 0;
int64_t gRealStart = 0;
int64_t gStopTime = kNever;
int64_t gLastPoll = 0;
std::atomic<bool> gStopRequested{false};
uint64_t gActivity = 0;
uint64_t gActivityAtHint = ~0ull;
bool gClockReadSinceHint = false;
uint64_t gHandlersRun = 0;
uint64_t gWaitsDone = 0;
// Real time: the thread ran, or was allowed to sleep, until then (kNever: a
// wait without end); beyond it the host held the process off the CPU.
int64_t gRanUntil = 0;
int64_t gStalledNs = 0;

struct IrqLine {
  bool pending = false;
  bool enabled = false;
  IrqHandler handler = nullptr;
};
IrqLine gIrq[IRQ_COUNT];
bool gMasked = true;  // the run-time start-up leaves the mask set
bool gInHandler = false;

using hostutil::monotonicNs;

int64_t nextEvent() {
  return std::min(gStopTime, board::nextEventNs());
}

void advanceDevices() {
  board::advance(nowNs());
}

void checkStop() {
  if (gStopRequested.load(std::memory_order_relaxed)) {
    gStopRequested = false;
    throw Stop{Stop::Signal};
  }
  if (nowNs() >= gStopTime)
    throw Stop{Stop::RunForElapsed};
}

void dispatch() {
  if (gMasked || gInHandler)
    return;
  for (;;) {
    int chosen = -1;
    for (int i = 0; i < IRQ_COUNT; i++) {
      if (gIrq[i].pending && gIrq[i].enabled && gIrq[i].handler) {
        chosen = i;
        break;
      }
    }
    if (chosen < 0)
      return;
    gIrq[chosen].pending = false;
    gActivity++;
    gHandlersRun++;
    gInHandler = true;
    struct Leave {
      ~Leave() { gInHandler = false; }
    } leave;
    gIrq[chosen].handler();
    gInHandler = false;
    advanceDevices();
    if (gMasked)
      return;
  }
}

class Scheduler : public Model {
 public:
  std::multimap<int64_t, std::function<void()>> actions;
  int64_t nextEventNs() override { return actions.empty() ? kNever : actions.begin()->first; }
  void advance(int64_t now) override {
    while (!actions.empty() && actions.begin()->first <= now) {
      auto action = std::move(actions.begin()->second);
      actions.erase(actions.begin());
      gActivity++;
      action();
    }
  }
  void reset() override { actions.clear(); }
};
Scheduler gScheduler;

// The interrupt controller's register window: enable and pending bits of the
// lines that the firmware drives itself.
class InterruptController : public Model {
 public:
  void reset() override {
    for (IrqLine& line : gIrq) line.pending = line.enabled = false;
    gMasked = true;
    gInHandler = false;
  }
  bool regWrite(RegId reg, uint32_t value) override {
    if (reg != REG_INT_CFGSET && reg != REG_INT_CFGCLR && reg != REG_INT_PENDCLR)
      return false;
    struct Line {
      uint32_t bit;
      Irq irq;
    };
    static const Line kLines[] = {{INT_TIM1, IRQ_TIM1}, {INT_SC1, IRQ_SC1}, {INT_IRQD, IRQ_IRQD}};
    for (const Line& line : kLines) {
      if (!(value & line.bit))
        continue;
      if (reg == REG_INT_CFGSET)
        irqSetEnabled(line.irq, true);
      if (reg == REG_INT_CFGCLR)
        irqSetEnabled(line.irq, false);
      if (reg == REG_INT_PENDCLR)
        irqSetPending(line.irq, false);
    }
    return true;
  }
};
InterruptController gInterruptController;

}  // namespace

Model& interruptController() {
  return gInterruptController;
}
Model& schedulerModel() {
  return gScheduler;
}

void scheduleAt(int64_t t, std::function<void()> action) {
  gScheduler.actions.emplace(t, std::move(action));
}

ClockMode clockMode() {
  return gConfig.clock;
}
const Config& config() {
  return gConfig;
}

int64_t nowNs() {
  if (gConfig.clock == ClockMode::Virtual)
    return gVirtualNow;
  return monotonicNs() - gRealStart;
}

void setStopTime(int64_t t) {
  gStopTime = t;
}

void requestStop() {
  gStopRequested = true;
  kick();
}

void noteActivity() {
  gActivity++;
}

uint64_t handlersRun() {
  return gHandlersRun;
}
uint64_t waitsDone() {
  return gWaitsDone;
}

void hostRan() {
  if (gConfig.clock != ClockMode::Real)
    return;
  int64_t now = nowNs();
  if (gRanUntil != kNever && now - gRanUntil >= kHostStallNs) {
    int64_t lost = now - gRanUntil;
    gStalledNs += lost;
    fprintf(stderr,
            "kestrelwaves: node %d: the host did not run the module for %.2f s; "
            "its watchdog does not count that time\n",
            gConfig.node, (double)lost / 1e9);
  }
  gRanUntil = now;
}

int64_t hostStalledNs() {
  return gStalledNs;
}

void interruptPoint() {
  if (gConfig.clock == ClockMode::Virtual)
    gVirtualNow += kCallCostNs;
  hostRan();
  // Outside input is looked at every so often, not at every call: a busy
  // firmware would otherwise spend its time in the kernel.
  int64_t now = nowNs();
  if (now - gLastPoll >= kPollIntervalNs || now < gLastPoll) {
    gLastPoll = now;
    board::poll(0);
  }
  advanceDevices();
  checkStop();
  dispatch();
}

void waitUntil(int64_t t) {
  gWaitsDone++;
  int64_t now = nowNs();
  int64_t until = std::min(t, nextEvent());
  if (gConfig.clock == ClockMode::Virtual) {
    if (until == kNever) {
      // Nothing scheduled: only outside input can move things on.
      board::poll(-1);
    } else {
      if (until > now)
        gVirtualNow = until;
      board::poll(0);
    }
  } else {
    int64_t timeout = until == kNever ? -1 : std::max<int64_t>(0, until - now);
    gRanUntil = std::max(now, until);  // sleeping is no stall, overrunning far is
    board::poll(timeout);
  }
  advanceDevices();
  checkStop();
  dispatch();
}

void idleHint(bool clockRead) {
  // What happens during this wait counts as progress for the next hint.
  uint64_t seen = gActivity;
  bool timed = clockRead || gClockReadSinceHint;
  gClockReadSinceHint = clockRead;
  if (seen == gActivityAtHint) {
    // A firmware that reads the clock waits for the next tick; one that does
    // not is waiting for an event, and needs waking only now and then.
    int64_t now = nowNs();
    waitUntil(timed ? (now / kNsPerMs + 1) * kNsPerMs : now + kIdleWakeNs);
  } else {
    interruptPoint();
  }
  gActivityAtHint = seen;
}

void irqSetHandler(Irq irq, IrqHandler handler) {
  gIrq[irq].handler = handler;
}
void irqSetPending(Irq irq, bool pending) {
  if (pending && !gIrq[irq].pending)
    gActivity++;
  gIrq[irq].pending = pending;
}
bool irqPending(Irq irq) {
  return gIrq[irq].pending;
}
void irqSetEnabled(Irq irq, bool enabled) {
  gIrq[irq].enabled = enabled;
}
bool irqEnabled(Irq irq) {
  return gIrq[irq].enabled;
}
bool irqMasked() {
  return gMasked;
}
bool inInterrupt() {
  return gInHandler;
}

void setMasked(bool masked) {
  gMasked = masked;
  if (!masked)
    dispatch();
}

void powerOn(const Config& config) {
  gConfig = config;
  gVirtualNow = 0;
  gRealStart = monotonicNs();
  gStopTime = kNever;
  gLastPoll = 0;
  gStopRequested = false;
  gActivity = 0;
  gActivityAtHint = ~0ull;
  gClockReadSinceHint = false;
  gHandlersRun = gWaitsDone = 0;
  gRanUntil = 0;
  gStalledNs = 0;
  if (config.clock == ClockMode::Real) {
    // Wake-ups on time: the default slack of 50 us would make every byte on
    // the line late by as much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  board::powerOn();
}

}  // namespace host
