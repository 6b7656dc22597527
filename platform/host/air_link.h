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
// A frame of the radio's (the PSDU with its FCS) starts on the air at start
// (module time, the radio's own: the code may have run past it): the time
// master takes it whole; a socket or a test's fake air gets a frame start.
void airLinkFrameStarts(const zep::Data& data, int64_t start);
// The frame has ended: a socket or a test's fake air gets it as ZEP data (the
// link fills in device, sequence and time); the time master had it already.
void airLinkFrameEnded(zep::Data data);
// The channel the module listens on: re-registers with the air.
void airLinkSetChannel(uint8_t channel);
// The radio's channel.
uint8_t airLinkChannel();

// Implemented by the radio, each at module time at, every model brought up to
// then. The time master's frame, which starts at at:
void radioAirArrival(const zep::Data& data, int64_t at);
// A frame start from the air: a frame of node, length octets, starts at at.
void radioAirFrameStarts(uint16_t node, uint8_t channel, uint8_t length, int64_t at);
// A data datagram: the frame has ended at at.
void radioAirFrameEnded(const zep::Data& data, int64_t at);

}  // namespace host
