// Clock, scheduling and the interrupt controller of the emulated platform.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <vector>

#include "host.h"
#include "models.h"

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
std::vector<Device*> gDevices;
int gWakePipe[2] = {-1, -1};

struct IrqLine {
  bool pending = false;
  bool enabled = false;
  IrqHandler handler = nullptr;
};
IrqLine gIrq[IRQ_COUNT];
bool gMasked = true;  // the run-time start-up leaves the mask set
bool gInHandler = false;

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void ensureWakePipe() {
  if (gWakePipe[0] >= 0)
    return;
  if (pipe2(gWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    gWakePipe[0] = gWakePipe[1] = -1;
  }
}

void drainWakePipe() {
  char buf[64];
  while (gWakePipe[0] >= 0 && read(gWakePipe[0], buf, sizeof buf) > 0) {
  }
}

int64_t nextEvent() {
  int64_t next = gStopTime;
  for (Device* d : gDevices) next = std::min(next, d->nextEventNs());
  return next;
}

void advanceDevices() {
  int64_t now = nowNs();
  for (size_t i = 0; i < gDevices.size(); i++) gDevices[i]->advance(now);
}

// Polls the devices' descriptors, waiting up to timeoutNs (-1: for ever).
// Returns true when a descriptor was ready.
bool pollDevices(int64_t timeoutNs) {
  pollfd fds[16];
  Device* owners[16];
  int n = 0;
  for (Device* d : gDevices) {
    short events = 0;
    int fd = d->pollFd(&events);
    if (fd >= 0 && n < 15) {
      fds[n] = {fd, events, 0};
      owners[n++] = d;
    }
  }
  ensureWakePipe();
  int wakeIndex = -1;
  if (gWakePipe[0] >= 0) {
    wakeIndex = n;
    fds[n++] = {gWakePipe[0], POLLIN, 0};
  }
  timespec ts;
  timespec* tsp = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = timeoutNs / 1000000000;
    ts.tv_nsec = timeoutNs % 1000000000;
    tsp = &ts;
  }
  int ready = ppoll(fds, n, tsp, nullptr);
  if (ready <= 0)
    return false;
  bool any = false;
  for (int i = 0; i < n; i++) {
    if (fds[i].revents == 0)
      continue;
    any = true;
    if (i == wakeIndex) {
      drainWakePipe();
    } else {
      owners[i]->onPollReady(fds[i].revents);
    }
  }
  return any;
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

class Scheduler : public Device {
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

}  // namespace

void scheduleAt(int64_t t, std::function<void()> action) {
  registerDevice(&gScheduler);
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

void kick() {
  if (gWakePipe[1] >= 0) {
    ssize_t ignored = write(gWakePipe[1], "k", 1);
    (void)ignored;
  }
}

void requestStop() {
  gStopRequested = true;
  kick();
}

void registerDevice(Device* device) {
  if (std::find(gDevices.begin(), gDevices.end(), device) == gDevices.end()) {
    gDevices.push_back(device);
  }
}

void unregisterDevice(Device* device) {
  gDevices.erase(std::remove(gDevices.begin(), gDevices.end(), device), gDevices.end());
}

void noteActivity() {
  gActivity++;
}

void interruptPoint() {
  if (gConfig.clock == ClockMode::Virtual)
    gVirtualNow += kCallCostNs;
  // Outside input is looked at every so often, not at every call: a busy
  // firmware would otherwise spend its time in the kernel.
  int64_t now = nowNs();
  if (now - gLastPoll >= kPollIntervalNs || now < gLastPoll) {
    gLastPoll = now;
    pollDevices(0);
  }
  advanceDevices();
  checkStop();
  dispatch();
}

void waitUntil(int64_t t) {
  int64_t now = nowNs();
  int64_t until = std::min(t, nextEvent());
  if (gConfig.clock == ClockMode::Virtual) {
    if (until == kNever) {
      // Nothing scheduled: only outside input can move things on.
      pollDevices(-1);
    } else {
      if (until > now)
        gVirtualNow = until;
      pollDevices(0);
    }
  } else {
    int64_t timeout = until == kNever ? -1 : std::max<int64_t>(0, until - now);
    pollDevices(timeout);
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
  for (IrqLine& line : gIrq) line.pending = line.enabled = false;
  gMasked = true;
  gInHandler = false;
  ensureWakePipe();
  resetModels();
  for (Device* d : gDevices) d->reset();
}

}  // namespace host
