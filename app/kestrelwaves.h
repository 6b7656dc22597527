// Start-up and main loop, the senders, the receive passes, sleep control, the
// console readers and mode question, the help display and the result codes.
#pragma once

#include "KestrelwavesDef.h"

void Custom_Config(void);
void Delay(unsigned int tmval);

// Result codes "@000" to "@00E", each followed by the ready mark "@>>>".
void res_dsp(int8u dt);

// Sleep control.
extern int32u wakeTimer;
extern int32u wakeGpio;
void sleep_chk(void);
void appSleep(void);

// Console input and interface mode.
int8u getInt8uFromUser(void);
int16u getInt16uFromUser(void);
void ifmode(void);

// Help and state displays.
void SimpleHelpD(void);
// The present settings, for the console's ? in message mode.
void stateDisplay(void);

// Serial-to-radio senders. sendWait runs the queue for up to 100 ms, until
// DataSendOK reports the outcome of the frame just queued; it clears the flag.
extern int8u FmSendSize;
void sendWait(void);
void SendPKT2(void);
void SendPKT2F(void);
void SendPKT2FP(void);
void SendPKT2FT_init(void);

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
