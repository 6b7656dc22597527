// Between the emulated radio and its connection to the air medium.
#pragma once

#include <cstdint>

#include "zep.h"

namespace host {

// Power-on: the test's fake air goes, a socket registers again on channel.
void airLinkPowerOn(uint8_t channel);
// Whether frames the radio sends go anywhere (a socket or a test's fake air).
bool airLinkActive();
// Whether the link is a real socket (timing across processes is relaxed).
bool airLinkIsSocket();
// Sends one frame or registration; the link fills in device, sequence and time.
void airLinkSend(zep::Data data);
// The channel the module listens on: re-registers with the air.
void airLinkSetChannel(uint8_t channel);

// Implemented by the radio: a data datagram arrived from the air at module
// time at, every model brought up to then.
void radioAirArrival(const zep::Data& data, int64_t at);

}  // namespace host
