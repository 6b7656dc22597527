// The board: the models in their fixed order, their power-on reset, the
// interrupt-handler table, and the scheduling, polling and register access of
// every device, in one place.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "interrupts.h"
#include "models.h"

namespace host {
namespace {

// One line per model, in the order they are reset, advanced and polled.
// Register accesses go to the model that owns the register.
std::vector<Model*>& models() {
  static std::vector<Model*> list = {
      &interruptController(), &uartModel(),  &timerModel(),   &gpioModel(),      &flashModel(),
      &chipModel(),           &radioModel(), &airLinkModel(), &schedulerModel(),
  };
  return list;
}

// Devices outside the board's own models (the control channel, test probes),
// after the models, in the order they came.
std::vector<Device*> gExtras;

struct Vector {
  IrqHandler handler;
  Irq irq;
  bool enabledAtPowerOn;  // the radio library's own lines need no enabling by the firmware
};
const Vector kVectors[] = {
    {halTimer1Isr, IRQ_TIM1, false},    {halSc1Isr, IRQ_SC1, false},
    {radioRxIsr, IRQ_RADIO_RX, true},   {radioTxIsr, IRQ_RADIO_TX, true},
    {radioSfdIsr, IRQ_RADIO_SFD, true},
};

int gWakePipe[2] = {-1, -1};
int64_t gAdvancedTo = 0;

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

template <typename F>
void forEachDevice(F f) {
  for (Model* m : models()) f(m);
  // By index: a device may come or go while the others run.
  for (size_t i = 0; i < gExtras.size(); i++) f(gExtras[i]);
}

// The descriptors of every device, then the wake pipe.
void collectFds(std::vector<pollfd>* fds, std::vector<Device*>* owners) {
  forEachDevice([&](Device* d) {
    short events = 0;
    int fd = d->pollFd(&events);
    if (fd >= 0) {
      fds->push_back({fd, events, 0});
      owners->push_back(d);
    }
  });
  ensureWakePipe();
  if (gWakePipe[0] >= 0)
    fds->push_back({gWakePipe[0], POLLIN, 0});
}

}  // namespace

void registerDevice(Device* device) {
  if (std::find(gExtras.begin(), gExtras.end(), device) == gExtras.end()) {
    gExtras.push_back(device);
  }
}

void unregisterDevice(Device* device) {
  gExtras.erase(std::remove(gExtras.begin(), gExtras.end(), device), gExtras.end());
}

void kick() {
  if (gWakePipe[1] >= 0) {
    ssize_t ignored = write(gWakePipe[1], "k", 1);
    (void)ignored;
  }
}

namespace board {

void powerOn() {
  ensureWakePipe();
  gAdvancedTo = 0;
  for (Model* m : models()) m->reset();
  for (const Vector& v : kVectors) {
    irqSetHandler(v.irq, v.handler);
    irqSetEnabled(v.irq, v.enabledAtPowerOn);
  }
}

int64_t nextEventNs() {
  int64_t next = kNever;
  forEachDevice([&](Device* d) { next = std::min(next, d->nextEventNs()); });
  return next;
}

int64_t latestWakeNs() {
  int64_t latest = kNever;
  forEachDevice([&](Device* d) {
    int64_t next = d->nextEventNs();
    if (next != kNever)
      latest = std::min(latest, next + d->lateToleranceNs());
  });
  return latest;
}

void advance(int64_t now) {
  now = std::max(now, gAdvancedTo);
  gAdvancedTo = now;
  forEachDevice([&](Device* d) { d->advance(now); });
}

int64_t advancedTo() {
  return gAdvancedTo;
}

bool poll(int64_t timeoutNs) {
  std::vector<pollfd> fds;
  std::vector<Device*> owners;
  collectFds(&fds, &owners);
  timespec ts;
  timespec* tsp = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = timeoutNs / 1000000000;
    ts.tv_nsec = timeoutNs % 1000000000;
    tsp = &ts;
  }
  int ready = ppoll(fds.data(), fds.size(), tsp, nullptr);
  hostRan();
  if (ready <= 0)
    return false;
  bool any = false;
  for (size_t i = 0; i < fds.size(); i++) {
    if (fds[i].revents == 0)
      continue;
    any = true;
    if (i < owners.size()) {
      owners[i]->onPollReady(fds[i].revents);
    } else {
      drainWakePipe();
    }
  }
  return any;
}

bool waitReadable(int fd, bool devices) {
  std::vector<pollfd> fds = {{fd, POLLIN, 0}};
  std::vector<Device*> owners;
  if (devices) {
    collectFds(&fds, &owners);
  } else {
    ensureWakePipe();
    if (gWakePipe[0] >= 0)
      fds.push_back({gWakePipe[0], POLLIN, 0});
  }
  if (ppoll(fds.data(), fds.size(), nullptr, nullptr) < 0)
    return false;  // a signal: the caller looks at its flags
  hostRan();
  if (fds[0].revents)
    return true;
  drainWakePipe();
  return false;
}

bool regRead(RegId reg, uint32_t* value) {
  for (Model* m : models()) {
    if (m->regRead(reg, value))
      return true;
  }
  return false;
}

bool regWrite(RegId reg, uint32_t value) {
  for (Model* m : models()) {
    if (m->regWrite(reg, value))
      return true;
  }
  return false;
}

}  // namespace board
}  // namespace host
