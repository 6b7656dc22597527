// Radio receive: the receive callback and the receive passes of the transfer
// modes, with their filters and relays.
#pragma once

#include "kw_types.h"

// Radio receive: the single receive slot, filled by the receive callback and
// emptied by the receive pass of the transfer mode.
typedef struct {
  volatile boolean packetBeingProcessed;  // set last by the callback, cleared last by the pass
  int8u packet[128];                      // length byte (without the FCS), then the frame
  boolean ackFramePendingSet;
  int32u time;
  int16u errors;
  int8s rssi;
  int8u lqi;
} RadioReceiveType;

extern RadioReceiveType rxData;

// The receive passes' copy of the own PAN identifier (bytes 0 and 1) and short
// address (bytes 2 and 3), high byte first.
enum { SIMPLE_HEAD_SIZE = 30 };
extern int8u SimpleHEAD[SIMPLE_HEAD_SIZE];

void processRxPacket(void);
void processRxPacketF(void);
// Writes the received-frame header that PC_RSSI_OUT selects for the frame in rxData.
void FlameHeadOut(void);
