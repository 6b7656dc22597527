// A module for the fuzz targets: powered on in virtual time with the firmware
// reset and the default record, as the data phase finds it. A failed firmware
// assertion, a watchdog reset or a broken invariant is a crash for libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kw_types.h"

// Reads the fuzz input front to back; past its end every read yields 0.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t word() { return (uint16_t)(byte() << 8 | byte()); }
  size_t left() const { return size_ - pos_; }
  std::vector<uint8_t> take(size_t n) {
    n = n < left() ? n : left();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Powers the module on, resets the firmware, loads the defaults, starts the
// UART at 115200 and wakes the radio with interrupts enabled.
void fuzzModuleUp();

// Runs body, turning a firmware halt or watchdog reset into a crash.
void fuzzRun(const char* target, void (*body)(void* context), void* context);

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
void fuzzCheck(bool condition, const char* what);

// Runs the transmit queue for ms milliseconds of module time, as the waits do.
void fuzzTick(int32u ms);

// Every frame handed to the radio is a frame the radio can send: a length
// byte of at most 127 that counts the header, the link header, the FCS and
// exactly the data bytes that the link header announces.
void fuzzCheckTransmitted(std::vector<std::vector<uint8_t>>* sent);

// At teardown: the queue has settled, no frame is left in a slot.
void fuzzCheckQueueSettled();

// The receive ring's indices are inside the ring.
void fuzzCheckRing();

// Adds the frames handed to the radio since the last call to sent.
void fuzzTakeTransmitted(std::vector<std::vector<uint8_t>>* sent);

// At teardown: the queue settles, the ring's indices are inside the ring, and
// every frame sent, those sent while settling as well, is one the radio can send.
void fuzzCheckTeardown(std::vector<std::vector<uint8_t>>* sent);

// The receive side's output settings from one input byte: bits 0-1 relay mode
// PC_BRD_MODE, bit 3 source address output, bit 4 CR+LF output, bits 5-6 the
// received-frame header PC_RSSI_OUT. Returns bit 2: the Frame-mode pass.
bool fuzzReceiveSettings(uint8_t settings);

// One receive pass of the transfer mode: the Frame mode's or the others'.
void fuzzReceivePass(bool framePass);
