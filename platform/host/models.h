// Internal interfaces between the host platform's models.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "net_endpoint.h"
#include "regs.h"

namespace host {

void setMasked(bool masked);
// Interrupt handlers entered, and waits done, since power-on.
uint64_t handlersRun();
uint64_t waitsDone();
// Waits of the main code (not a handler) after a full round of its loop
// found nothing new, since power-on: by then the main loop has looked at
// every flag an interrupt set before.
uint64_t idleWaitsDone();

// Real time: a gap this long in the thread's running (a stopped process, a
// debugger, an overloaded host) is a host stall, not time the firmware had.
constexpr int64_t kHostStallNs = 250 * kNsPerMs;
// Notes that the thread runs now; reports a stall since it last ran.
void hostRan();
// Module time lost to host stalls since power-on.
int64_t hostStalledNs();
// Wakes a waiting poll (async-signal-safe).
void kick();
// Whether outside input (a pty, TCP) may be taken now: always, but across
// modules in virtual time only at the module's grant.
bool outsideInputOpen();
// Ends the run with Stop{Signal} when a stop signal came.
void stopIfRequested();

// A peripheral model on the board: a device that may own registers. The board
// resets each model once at power-on (Device::reset), advances it, asks for
// its next event and polls it, in the board's fixed order.
class Model : public Device {
 public:
  // A register access: false when the register is not this model's.
  virtual bool regRead(RegId reg, uint32_t* value) {
    (void)reg;
    (void)value;
    return false;
  }
  virtual bool regWrite(RegId reg, uint32_t value) {
    (void)reg;
    (void)value;
    return false;
  }
};

// The board's models, one each (defined by the model's own unit).
Model& interruptController();
Model& uartModel();
Model& timerModel();
Model& gpioModel();
Model& flashModel();
Model& chipModel();
Model& radioModel();
// The soonest the radio can start a frame when the firmware runs again at the
// soonest at firmwareRuns (Transceiver::earliestFrameStart).
int64_t radioEarliestFrameStart(int64_t firmwareRuns);
Model& airLinkModel();
Model& schedulerModel();

// The radio library's own interrupt handlers.
void radioTxIsr();
void radioRxIsr();
void radioSfdIsr();

// The board: owns the models, resets them once at power-on and binds the
// interrupt handlers; schedules, advances and polls every device.
namespace board {
void powerOn();
// Earliest next event of any device, or kNever.
int64_t nextEventNs();
// The latest host wake-up that every device's next event tolerates in real
// time, or kNever.
int64_t latestWakeNs();
// Brings every device up to module time now (never back from a later time).
void advance(int64_t now);
// The module time every device has been brought up to.
int64_t advancedTo();
// Polls the devices' descriptors, waiting up to timeoutNs (-1: for ever).
// Returns true when a descriptor was ready.
bool poll(int64_t timeoutNs);
// Waits until fd is readable (true), or, taking nothing, until a device's
// descriptor is ready (when devices), the wake pipe is kicked or a signal
// comes (false).
bool waitReadable(int fd, bool devices);
bool regRead(RegId reg, uint32_t* value);
bool regWrite(RegId reg, uint32_t value);
}  // namespace board

void gpioConfigure(int pin, int code);
// GPIO: the UART receive pin toggles while a byte arrives.
void gpioRxPinActivity();
// Called on every level change of a pin (the control channel's watches).
using GpioChangeHook = void (*)(int pin, bool level);
void gpioSetChangeHook(GpioChangeHook hook);
// Masked pins that changed level since the last call (bit n: GPIO n).
uint32_t gpioTakeChanges(uint32_t mask);

// UART power: while asleep the receiver drops what arrives.
void uartSetPowered(bool powered);
// Writes every byte still in the transmit FIFO to the backend at once.
void uartFlush();

// The byte stream the UART is connected to.
class UartBackend : public Device {
 public:
  // Bytes the host sent; at most max bytes, 0 when none are waiting.
  virtual size_t read(uint8_t* buffer, size_t max) = 0;
  // Bytes the module sent.
  virtual void write(const uint8_t* buffer, size_t size) = 0;
  // Blocks until a host has opened the port (for backends that can tell);
  // false when interrupted by a signal.
  virtual bool waitForHost() { return true; }
  // Whether the backend's input runs by module time (a script), rather than
  // arriving when read.
  virtual bool scripted() const { return false; }
  // For scripted input: module time of the next chunk and its bytes.
  virtual int64_t nextChunkNs() { return kNever; }
  virtual std::string takeChunk() { return {}; }
};
void uartSetBackend(std::unique_ptr<UartBackend> backend);
// Sets a separate source for the input side (a timed script).
void uartSetInputScript(std::unique_ptr<UartBackend> script);
// Writes a line per piece of UART output to times: the bytes written so far
// and the module time (ms) at which the piece's last byte left the line.
void uartSetOutputTimes(FILE* times);

// A byte as a receiver took it off the line, and whether its stop bit was missing.
struct LineByte {
  uint8_t byte;
  bool frameError;
};
// What a receiver at rxBaud makes of bytes sent back to back at txBaud (8N1).
std::vector<LineByte> lineResample(const uint8_t* data, size_t size, uint32_t txBaud,
                                   uint32_t rxBaud);
std::unique_ptr<UartBackend> makeStdioBackend();
// Gives a terminal on standard input back its own mode (before an exec, say).
void stdioRestoreTerminal();
// Opens a pseudo-terminal; returns null and sets error on failure. slavePath gets its path.
std::unique_ptr<UartBackend> makePtyBackend(std::string* slavePath, std::string* error);
std::unique_ptr<UartBackend> makeTcpBackend(const hostutil::HostPort& at, std::string* error);
std::unique_ptr<UartBackend> makeScriptBackend(const std::string& path, std::string* error);

// Flash image.
bool flashOpen(const std::string& path, std::string* error);

// Watchdog.
void watchdogFeed();
void watchdogPause(bool paused);

}  // namespace host
