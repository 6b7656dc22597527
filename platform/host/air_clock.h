// Virtual time across modules: the link to kestrelwaves-air as time master.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zep.h"

namespace host {

// What the link to the time master needs of the radio, given to it at
// power-on by the air link (which calls in here, never the other way).
struct AirClockRadio {
  uint8_t (*channel)();  // the radio's channel, for the air's statistics
  // A frame that reaches the radio, starting at module time at.
  void (*arrival)(const zep::Data& data, int64_t at);
};

// Connects to the time master at "[HOST:]PORT" (TCP); false with error.
bool airClockOpen(const std::string& where, std::string* error);
bool airClockActive();
// Module time up to which the module may run (kNever without a time master).
int64_t airClockGrant();
// Power-on: joins the run (sent with the first report).
void airClockPowerOn(const AirClockRadio& radio);
// A frame the radio puts on the air at start: the radio's time, which the
// code that ran into it may have passed.
void airClockFrame(int64_t start, uint8_t channel, uint8_t power, const std::vector<uint8_t>& psdu);
// The module has reached its grant: reports the earliest time at which it
// could start a frame and the time up to which it idles (now when its
// firmware runs), takes the frames that reach it and waits for the next
// grant. Ends the run (Stop{TimeMasterLost}) with a message when the time
// master is gone.
void airClockReached(int64_t earliestFrame, int64_t idleUntil);
// The start of the next frame that has reached the module and that its radio
// has not taken yet (kNever: none). A module that idled past grants gets
// frames ahead of its own time.
int64_t airClockNextArrival();
// Hands the radio the frames that start by now; whether there were any.
bool airClockTakeArrivals(int64_t now);

}  // namespace host
