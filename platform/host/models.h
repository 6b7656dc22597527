// Internal interfaces between the host platform's models.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host.h"
#include "regs.h"

namespace host {

void setMasked(bool masked);
// Wakes a waiting poll (async-signal-safe).
void kick();
// Power-on reset of every model, called by powerOn.
void resetModels();

// Register models: each handles its own registers.
bool uartRegRead(RegId reg, uint32_t* value);
bool uartRegWrite(RegId reg, uint32_t value);
bool timerRegRead(RegId reg, uint32_t* value);
bool timerRegWrite(RegId reg, uint32_t value);
bool gpioRegRead(RegId reg, uint32_t* value);
bool gpioRegWrite(RegId reg, uint32_t value);
void uartReset();
void timerReset();
void gpioReset();
void flashReset();
void chipReset();
void radioReset();

// Interrupt-controller lines seen through INT_CFGSET / INT_CFGCLR / INT_PENDCLR.
void nvicRegWrite(RegId reg, uint32_t value);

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

std::unique_ptr<UartBackend> makeStdioBackend();
// Opens a pseudo-terminal; returns null and sets error on failure. slavePath gets its path.
std::unique_ptr<UartBackend> makePtyBackend(std::string* slavePath, std::string* error);
std::unique_ptr<UartBackend> makeTcpBackend(const std::string& host, int port, std::string* error);
std::unique_ptr<UartBackend> makeScriptBackend(const std::string& path, std::string* error);
// A backend that keeps output in memory and takes input from uartInject (tests).
std::unique_ptr<UartBackend> makeMemoryBackend();

// Flash image.
bool flashOpen(const std::string& path, std::string* error);

// Watchdog.
void watchdogFeed();
void watchdogPause(bool paused);

}  // namespace host
