// The emulated platform: one thread, an interrupt controller model, real or
// virtual time, and the peripheral models behind the chip services, the
// register map and the radio library.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

// ---- Run control -------------------------------------------------------------
// Thrown out of the firmware to end a run; the node program and tests catch it.
struct Stop {
  enum Reason { RunForElapsed, Signal, TestDone, TimeMasterLost } reason;
};
// Thrown after a failed assertion has printed its line.
struct Halt {};
// Thrown when the watchdog expires; the node program restarts the process.
struct WatchdogReset {};

enum class ClockMode { Real, Virtual };

constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = INT64_MAX;

// ---- Clock and scheduling ----------------------------------------------------
ClockMode clockMode();
// Module time since power-on, in nanoseconds.
int64_t nowNs();
// Ends the run with Stop{RunForElapsed} once module time reaches t (kNever: never).
void setStopTime(int64_t t);
// Asks the run to end at the next interrupt point (async-signal-safe).
void requestStop();

// Something the platform schedules or polls: a peripheral model or an I/O backend.
class Device {
 public:
  virtual ~Device() = default;
  // Earliest module time at which the device has something to do, or kNever.
  virtual int64_t nextEventNs() { return kNever; }
  // How much later than nextEventNs a real-time wake-up may come for that
  // event and change nothing the device does: the module then stands at the
  // event's time and catches up.
  virtual int64_t lateToleranceNs() { return 0; }
  // Brings the device up to module time now.
  virtual void advance(int64_t now) { (void)now; }
  // A file descriptor to poll and the events wanted, or -1.
  virtual int pollFd(short* events) {
    (void)events;
    return -1;
  }
  virtual void onPollReady(short revents) { (void)revents; }
  // Back to power-on state.
  virtual void reset() {}
};
// A device beside the board's own models (the control channel, a test's
// probe): scheduled and polled after them until unregistered, never reset.
void registerDevice(Device* device);
void unregisterDevice(Device* device);

// Called at every entry of the firmware into the platform: charges the call,
// polls I/O, advances the models and dispatches pending interrupts.
void interruptPoint();
// Waits, in real or virtual time, until module time t or until something
// happens (an I/O event, a device event, an interrupt), whichever is first.
void waitUntil(int64_t t);
// Hint that the firmware spins waiting: when nothing happened since the last
// hint, wait until the next event, or until the next millisecond when the
// firmware reads the clock in its loop (clockRead: this hint is a clock read).
// site: where in the firmware the hint comes from; it waits only once the
// code is back at a site it has hinted from since it last found news.
void idleHint(bool clockRead, const void* site);
// Marks progress, so that the next idle hint does not wait.
void noteActivity();

// The firmware's work since power-on: basic blocks of its code run, entries
// into the platform, and the chip's CPU cycles that virtual time charged for
// them (0 in real time).
struct CpuCount {
  uint64_t blocks;
  uint64_t calls;
  uint64_t cycles;
};
CpuCount cpuCount();

// Runs action at module time t, from an interrupt point (tests and tools).
void scheduleAt(int64_t t, std::function<void()> action);

// ---- Interrupt controller ----------------------------------------------------
enum Irq { IRQ_TIM1, IRQ_SC1, IRQ_IRQD, IRQ_RADIO_RX, IRQ_RADIO_TX, IRQ_RADIO_SFD, IRQ_COUNT };
using IrqHandler = void (*)();
void irqSetHandler(Irq irq, IrqHandler handler);
void irqSetPending(Irq irq, bool pending);
bool irqPending(Irq irq);
void irqSetEnabled(Irq irq, bool enabled);
bool irqEnabled(Irq irq);
bool irqMasked();
bool inInterrupt();

// ---- Power-on ----------------------------------------------------------------
struct Config {
  int node = 1;
  ClockMode clock = ClockMode::Real;
  bool configPinHigh = true;
  std::string flashFile;  // empty: flash only in memory
  uint8_t eui64[8] = {0x02, 0x4B, 0x57, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Address filter: relay passes frames for other short addresses of the own
  // PAN to the firmware (never acknowledged); strict drops them.
  bool strictAddressFilter = false;
};
// Resets every model and the clock to power-on state with this configuration.
void powerOn(const Config& config);
const Config& config();

// ---- Test backdoors ----------------------------------------------------------
// UART: bytes that the host sends (arriving on the wire at the line rate) and
// what the module printed.
void uartInject(const std::string& bytes);
void uartInjectError(uint8_t byte, uint32_t errorFlags);
std::string uartTakeOutput();
uint32_t uartBaud();
// Injected bytes that the firmware has not yet taken: still on the line or in
// the receive FIFO.
size_t uartReceiveBacklog();
// GPIO: drive an input from outside, read a pin's level.
void gpioDrive(int gpio, bool high);
bool gpioLevel(int gpio);
int gpioConfig(int gpio);
// Flash: make the next count erases or writes report status.
enum class FlashOp { Erase, Write };
void flashFailNext(FlashOp op, uint8_t status, int count);
uint8_t flashReadByte(uint32_t address);
// Radio: the frames handed to ST_RadioTransmit (length byte first, retries
// included), the completion statuses of the next transmissions (once queued
// they replace what the air would decide), and a frame that arrives over the
// air (frame control first, without FCS) with its RSSI.
std::vector<std::vector<uint8_t>> radioTakeTransmitted();
void radioQueueTxOutcome(uint8_t status);
// An injected frame goes through the receiver's address filter and automatic
// acknowledgement like a frame from the air, with a good FCS.
void radioInjectFrame(const std::vector<uint8_t>& frame, int8_t rssi);
// Transceiver tests: while capture is on, the radio records what it would hand
// to the firmware's receive and transmit-complete callbacks instead of calling
// them, and answers the data-pending question with dataPending. Off at power-on.
struct RadioDelivery {
  std::vector<uint8_t> packet;  // length byte (without FCS) first
  bool ackFramePendingSet;
  uint16_t errors;
  int8_t rssi;
};
struct RadioCompletion {
  uint8_t status;
  bool framePending;
};
void radioCaptureCallbacks(bool on, bool dataPending = false);
std::vector<RadioDelivery> radioTakeDelivered();
std::vector<RadioCompletion> radioTakeCompletions();
// Air medium: connects the radio to kestrelwaves-air at "[HOST:]PORT" (UDP).
// False with error when the address is unusable.
bool airOpen(const std::string& where, std::string* error);
// Tells the air that the module ends, so that its node number is free at once.
void airLeave();
// Whether the air refused the module's registration (the run then ends).
bool airRefused();
// A fake air for tests: the datagrams the module sends go to sent, and
// airDeliver hands the module a datagram as if it came from the air now.
// Cleared at power-on.
void airSetFake(std::function<void(const std::vector<uint8_t>&)> sent);
void airDeliver(const std::vector<uint8_t>& datagram);
// Sleep: ask a sleeping module to wake.
void requestWake();
// Flash: open the image file (empty path: erased flash kept only in memory).
bool flashOpen(const std::string& path, std::string* error);
bool sleeping();

}  // namespace host
