// Radio receive: the receive callback and the receive passes of the transfer
// modes, with their filters and relays.
#pragma once

#include "kw_types.h"

// A place of the receive queue: one received frame and its slot fields.
typedef struct {
  volatile boolean packetBeingProcessed;  // set last by the callback, cleared last by the pass
  int8u packet[128];                      // length byte (without the FCS), then the frame
  boolean ackFramePendingSet;
  int32u time;
  int16u errors;
  int8s rssi;
  int8u lqi;
} RadioReceiveType;

// The receive queue between the receive callback and the receive passes: the
// callback fills the places in turn, the passes take the oldest frame and work
// on it in its place. While every place is full the radio does not
// acknowledge, so that the sender retries instead of losing the frame.
enum : int8u { RX_FRAME_QUEUE_SIZE = 4 };
extern RadioReceiveType rxFrameQueue[RX_FRAME_QUEUE_SIZE];
// How many frames wait in the queue, the one in a pass included.
int8u rxFramesWaiting(void);

// The receive passes' copy of the own PAN identifier (bytes 0 and 1) and short
// address (bytes 2 and 3), high byte first.
enum { SIMPLE_HEAD_SIZE = 30 };
extern int8u SimpleHEAD[SIMPLE_HEAD_SIZE];

void processRxPacket(void);
void processRxPacketF(void);
// Writes the received-frame header that PC_RSSI_OUT selects for the oldest frame.
void FlameHeadOut(void);
