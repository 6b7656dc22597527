// Clock, scheduling and the interrupt controller of the emulated platform.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include "air_clock.h"
#include "cpu_cost.h"
#include "host.h"
#include "models.h"
#include "monotonic_clock.h"
#include "ram_snapshot.h"

// The firmware's static RAM (its objects' .data and .bss, renamed at build).
extern "C" unsigned char __start_kw_firmware_data[], __stop_kw_firmware_data[];
extern "C" unsigned char __start_kw_firmware_bss[], __stop_kw_firmware_bss[];

namespace host {
namespace {

// The firmware's CPU time in virtual time: the charges per block and per
// platform entry are in cpu_cost.h.
constexpr int64_t kQuarterNsTimes12 = 125;
// Idle step of a firmware alone in virtual time that does not read the clock.
constexpr int64_t kVirtualIdleStepNs = 10 * kNsPerMs;
// How often a running firmware looks at outside input.
constexpr int64_t kPollIntervalNs = 200 * kNsPerUs;

Config gConfig;
int64_t gVirtualNow = 0;
int64_t gRealStart = 0;
int64_t gStopTime = kNever;
int64_t gLastPoll = 0;
std::atomic<bool> gStopRequested{false};
uint64_t gActivity = 0;
uint64_t gHandlersRun = 0;
uint64_t gWaitsDone = 0;
uint64_t gIdleWaitsDone = 0;
// Real time, in host time: the thread ran, or was allowed to sleep, until
// then (kNever: a wait without end); beyond it the host held the process off
// the CPU.
int64_t gRanUntil = 0;
// Real time: how far module time lags behind the host's clock. A wait that
// the host ends late shows the firmware the module at the wait's deadline, as
// the chip would be; the module catches up in its next waits, which end at
// once while it lags.
int64_t gLagNs = 0;
// The most a module lags: a host that wakes it later than that, again and
// again, is too slow to run it at its own pace.
constexpr int64_t kMaxLagNs = 2 * kNsPerMs;
int64_t gStalledNs = 0;
// What the idle hints judge progress by, kept apart for the main code and for
// the interrupt handlers (one priority: they do not nest). A handler's hints
// that took a change as seen, bytes it put in the ring among them, must not
// leave the interrupted code to sleep on them before it has looked.
struct HintContext {
  uint64_t activityAtHint = ~0ull;
  bool clockReadSinceHint = false;
  int64_t tickSeen = -1;           // the millisecond tick that this code last read
  std::vector<unsigned char> ram;  // the firmware's static RAM at this code's last look
  // The places this code has hinted from since it last found news. Nothing
  // new since the previous hint proves a spin only once the code is back at a
  // place it has been since: the code between two different places need not
  // have looked at what changed before the first (a reader's echo, then its
  // poll, with a byte in the ring that came during the echo).
  std::vector<const void*> sitesSinceNews;
};
HintContext gHints[2];

struct IrqLine {
  bool pending = false;
  bool enabled = false;
  IrqHandler handler = nullptr;
};
IrqLine gIrq[IRQ_COUNT];
bool gMasked = true;  // the run-time start-up leaves the mask set
bool gInHandler = false;

using hostutil::monotonicNs;

int64_t hostNowNs() {
  return monotonicNs() - gRealStart;
}

// The firmware's CPU time: every basic block of the firmware objects and
// every entry into the platform charges quarters of a cycle; they reach the
// clock at the next interrupt point, or at once when an event falls due
// meanwhile, so that interrupts pre-empt the firmware's code at the charged
// times. Real time charges nothing: the code runs at host speed.
struct Cpu {
  uint64_t blocks = 0;
  uint64_t calls = 0;
  uint64_t charged = 0;  // quarters, since power-on
  int64_t perBlock = 0;  // quarters; 0 in real time
  int64_t perCall = 0;
  int64_t pending = 0;         // quarters charged, not yet on the clock
  int64_t remainder = 0;       // twelfths of a nanosecond left over
  int64_t budget = INT64_MAX;  // pending quarters at which an event falls due
};
Cpu gCpu;
// Set when the process exits, before the board's models are destroyed: code of
// the firmware objects (the sanitizers' module destructors) still runs after
// them and must not reach the board.
bool gExiting = false;

void settleCycles() {
  if (gCpu.pending == 0)
    return;
  gCpu.charged += (uint64_t)gCpu.pending;
  int64_t twelfths = gCpu.pending * kQuarterNsTimes12 + gCpu.remainder;
  gVirtualNow += twelfths / 12;
  gCpu.remainder = twelfths % 12;
  gCpu.pending = 0;
}

// The module's own next event: the grant is none, as the chip's firmware
// runs whatever other modules do.
int64_t nextOwnEvent() {
  return std::min({gStopTime, board::nextEventNs(), airClockNextArrival()});
}

int64_t nextEvent() {
  return std::min(nextOwnEvent(), airClockGrant());
}

void advanceDevices();

// Across modules in virtual time: at its grant the module reports the
// earliest time at which it could start a frame, which the radio's state
// bounds given when the firmware runs again: now, or when it is idle, the end
// of its wait. Outside input
// (a pty, TCP, the control channel) is taken at the grant only, so that what
// the module reports stays true until its next grant. An idle module also
// reports the end of its wait: the master need not grant it before then
// unless a frame reaches it.
void reachGrant(int64_t idleUntil) {
  while (nowNs() >= airClockGrant()) {
    board::poll(0);
    board::advance(nowNs());
    if (idleUntil >= 0)
      idleUntil = std::min(idleUntil, board::nextEventNs());  // input it took wakes it
    int64_t resume = idleUntil >= 0 ? std::max(idleUntil, nowNs()) : nowNs();
    airClockReached(radioEarliestFrameStart(resume), resume);
    advanceDevices();
  }
}

void advanceDevices() {
  int64_t now = nowNs();
  board::advance(now);
  // Frames that reach the radio now come after the devices' own events of
  // this instant, as when they come with the grant.
  if (airClockTakeArrivals(now))
    board::advance(now);
}

void checkStop() {
  stopIfRequested();
  if (nowNs() >= gStopTime)
    throw Stop{Stop::RunForElapsed};
}

void armPreemption();

void dispatchPending() {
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
    gCpu.budget = INT64_MAX;  // handlers share one priority: nothing pre-empts them
    struct Leave {
      ~Leave() { gInHandler = false; }
    } leave;
    gIrq[chosen].handler();
    gInHandler = false;
    // What the handler did is news to the code it interrupted: its next idle
    // hint must not wait as if nothing had happened.
    gActivity++;
    advanceDevices();
    if (gMasked)
      return;
  }
}

void dispatch() {
  dispatchPending();
  armPreemption();
}

// Sets the cycle budget of the code that runs next: up to the next event
// when an interrupt could pre-empt it, unlimited otherwise.
void armPreemption() {
  gCpu.budget = INT64_MAX;
  if (gCpu.perBlock == 0 || gMasked || gInHandler)
    return;
  settleCycles();
  int64_t next = nextEvent();
  if (next == kNever)
    return;
  int64_t twelfths = (next - gVirtualNow) * 12 - gCpu.remainder;
  int64_t quarters = twelfths <= 0 ? 0 : (twelfths + kQuarterNsTimes12 - 1) / kQuarterNsTimes12;
  gCpu.budget = std::max(quarters, gCpu.perBlock);
}

// A stop, watchdog reset or halt that came up at a preemption point, for the
// firmware's next call into the platform to throw.
std::exception_ptr gDeferred;

void throwDeferred() {
  if (gDeferred) {
    std::exception_ptr e = gDeferred;
    gDeferred = nullptr;
    std::rethrow_exception(e);
  }
}

// An event fell due while the firmware's code ran. The coverage callback that
// gets here is one the compiler takes for never throwing, so nothing may leave
// it by an exception: what is thrown waits for the next platform call, and
// until then no handler runs.
[[maybe_unused]] void preemptionPoint() {
  if (gDeferred)
    return;
  try {
    settleCycles();
    advanceDevices();
    reachGrant(-1);
    checkStop();
    dispatch();
  } catch (...) {
    gDeferred = std::current_exception();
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
  if (gConfig.clock == ClockMode::Virtual) {
    settleCycles();
    return gVirtualNow;
  }
  return hostNowNs() - gLagNs;
}

bool outsideInputOpen() {
  return !airClockActive() || nowNs() >= airClockGrant();
}

void stopIfRequested() {
  if (gStopRequested.load(std::memory_order_relaxed)) {
    gStopRequested = false;
    throw Stop{Stop::Signal};
  }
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
uint64_t idleWaitsDone() {
  return gIdleWaitsDone;
}

void hostRan() {
  if (gConfig.clock != ClockMode::Real)
    return;
  int64_t now = hostNowNs();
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
  throwDeferred();
  gCpu.calls++;
  gCpu.pending += gCpu.perCall;
  hostRan();
  // Outside input is looked at every so often, not at every call: a busy
  // firmware would otherwise spend its time in the kernel.
  int64_t now = nowNs();
  if (!airClockActive() && (now - gLastPoll >= kPollIntervalNs || now < gLastPoll)) {
    gLastPoll = now;
    board::poll(0);
  }
  advanceDevices();
  reachGrant(-1);
  checkStop();
  dispatch();
}

namespace {

// A wait across modules in virtual time: it ends at t or at the module's own
// next event, never at a grant. A grant that comes first is reached and
// reported, and the wait goes on unless something came with it (a frame):
// the module's timeline is the same whenever, and however often, the master
// grants. An interrupt pending behind the mask changes nothing until the
// firmware lifts it.
void waitAcrossModules(int64_t t) {
  for (;;) {
    int64_t own = std::min(t, nextOwnEvent());
    uint64_t seen = gActivity;
    int64_t until = std::min(own, airClockGrant());
    if (until > nowNs())
      gVirtualNow = until;
    advanceDevices();
    bool ended = nowNs() >= own || gActivity != seen;
    reachGrant(ended ? -1 : std::min(t, nextOwnEvent()));
    if (ended || gActivity != seen || nextOwnEvent() <= nowNs())
      return;
  }
}

}  // namespace

void waitUntil(int64_t t) {
  throwDeferred();
  gWaitsDone++;
  if (gConfig.clock == ClockMode::Virtual && airClockActive()) {
    waitAcrossModules(t);
    checkStop();
    dispatch();
    return;
  }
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
    // A stall that ended just before this wait is counted before the wait's
    // own deadline replaces the time the module last ran.
    hostRan();
    // The deadline is kept in host time: a module that lags waits less. An
    // event still ahead that tolerates a late wake-up (the UART line's, at
    // every byte) lets the host sleep on a little; the module stands at the
    // deadline and takes what fell due meanwhile at once, so a busy line
    // costs a wake-up every few bytes instead of one a byte.
    int64_t host = hostNowNs();
    int64_t wake =
        std::min({t, gStopTime, airClockNextArrival(), airClockGrant(), board::latestWakeNs()});
    wake = std::max(wake, until);
    int64_t timeout = until == kNever ? -1 : until <= host ? 0 : wake - host;
    gRanUntil = std::max(host, wake);  // sleeping is no stall, overrunning far is
    board::poll(timeout);
    int64_t woke = hostNowNs();
    if (until <= now) {
      // Nothing to wait for in module time: the lag stays as it was.
    } else if (until != kNever && woke >= until && woke - until < kMaxLagNs) {
      // Woken at or after the deadline: the module stands at the deadline.
      gLagNs = woke - until;
    } else {
      // Woken by an event before its deadline, or so late that the module
      // would fall ever further behind on a host too slow for it (a stall
      // among them, which the watchdog leaves out): the module is at the
      // host's time.
      gLagNs = 0;
    }
  }
  advanceDevices();
  checkStop();
  dispatch();
}

namespace {

// Whether the firmware's static RAM is as it was at the last call with this
// snapshot. Code that changed it between two idle hints was working, not
// spinning.
bool firmwareRamUnchanged(std::vector<unsigned char>& snapshot) {
  const struct {
    unsigned char* begin;
    unsigned char* end;
  } regions[] = {{__start_kw_firmware_data, __stop_kw_firmware_data},
                 {__start_kw_firmware_bss, __stop_kw_firmware_bss}};
  size_t total = 0;
  for (const auto& r : regions) total += (size_t)(r.end - r.begin);
  bool same = snapshot.size() == total;
  snapshot.resize(total);
  size_t at = 0;
  for (const auto& r : regions) {
    size_t n = (size_t)(r.end - r.begin);
    same = syncRam(snapshot.data() + at, r.begin, n) && same;
    at += n;
  }
  return same;
}

}  // namespace

void idleHint(bool clockRead, const void* site) {
  // What happens during this wait counts as progress for the next hint.
  uint64_t seen = gActivity;
  HintContext& hint = gHints[gInHandler ? 1 : 0];
  bool timed = clockRead || hint.clockReadSinceHint;
  hint.clockReadSinceHint = clockRead;
  // A firmware that reads the clock waits for the tick after the one it has
  // seen, and not past it: a tick that has already changed is news to it.
  int64_t now = nowNs();
  int64_t tickEnd = (hint.tickSeen + 1) * kNsPerMs;
  bool tickDue = timed && now >= tickEnd;
  // Work on the firmware's RAM is no spin, in either clock: a main loop that
  // has just taken a flag or bytes from the ring goes on at once (in virtual
  // time that work also costs module time). Real time looks only when nothing
  // else tells, as the look costs host time.
  bool ramUnchanged;
  if (gConfig.clock == ClockMode::Virtual)
    ramUnchanged = firmwareRamUnchanged(hint.ram);
  else
    ramUnchanged = seen == hint.activityAtHint && !tickDue ? firmwareRamUnchanged(hint.ram) : true;
  bool quiet = seen == hint.activityAtHint && ramUnchanged && !tickDue;
  std::vector<const void*>& sites = hint.sitesSinceNews;
  if (!quiet)
    sites.clear();
  if (std::find(sites.begin(), sites.end(), site) == sites.end()) {
    sites.push_back(site);
    quiet = false;  // a full round of the loop has not been seen yet
  }
  if (quiet) {
    // One that does not read the clock waits for an event: a device's next
    // event, input on a descriptor or an interrupt. A module alone in virtual
    // time has no descriptor that moves its clock: it steps ahead instead.
    bool eventsOnly = gConfig.clock == ClockMode::Real || airClockActive();
    if (!gInHandler)
      gIdleWaitsDone++;
    waitUntil(timed ? tickEnd : eventsOnly ? kNever : now + kVirtualIdleStepNs);
  } else {
    interruptPoint();
  }
  hint.activityAtHint = seen;
  if (clockRead)
    hint.tickSeen = nowNs() / kNsPerMs;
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

CpuCount cpuCount() {
  settleCycles();
  return {gCpu.blocks, gCpu.calls, gCpu.charged / 4};
}

void powerOn(const Config& config) {
  static const bool kExitHooked = std::atexit([] { gExiting = true; }) == 0;
  (void)kExitHooked;
  gConfig = config;
  gVirtualNow = 0;
  gCpu = Cpu{};
  if (config.clock == ClockMode::Virtual) {
    gCpu.perBlock = kQuartersPerBlock;
    gCpu.perCall = kQuartersPerCall;
  }
  gRealStart = monotonicNs();
  gStopTime = kNever;
  gLastPoll = 0;
  gStopRequested = false;
  gDeferred = nullptr;
  gActivity = 0;
  for (HintContext& hint : gHints) {
    hint.activityAtHint = ~0ull;
    hint.clockReadSinceHint = false;
    hint.tickSeen = -1;
    hint.ram.clear();
    hint.sitesSinceNews.clear();
  }
  gHandlersRun = gWaitsDone = gIdleWaitsDone = 0;
  gRanUntil = 0;
  gLagNs = 0;
  gStalledNs = 0;
  if (config.clock == ClockMode::Real) {
    // Wake-ups on time: the default slack of 50 us would make every byte on
    // the line late by as much.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  board::powerOn();
}

}  // namespace host

#if KW_CPU_COST

// SanitizerCoverage's per-block callback (-fsanitize-coverage=trace-pc on the
// firmware objects only).
extern "C" void __sanitizer_cov_trace_pc(void) {
  host::gCpu.blocks++;
  host::gCpu.pending += host::gCpu.perBlock;
  if (host::gCpu.pending >= host::gCpu.budget && !host::gExiting)
    host::preemptionPoint();
}
#endif
