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

// Serial-to-radio senders.
void SendPKT2(void);
void SendPKT2F(void);
void SendPKT2FP(void);
void SendPKT2FT_init(void);

// Radio receive passes.
void processRxPacket(void);
void processRxPacketF(void);
