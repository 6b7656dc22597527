// Serial-to-radio senders, one per transfer mode, and the Frame-mode ring reset.
#pragma once

#include "kw_types.h"

// The data length of the host frame being sent in Frame mode.
extern int8u FmSendSize;

// Runs the queue for up to 100 ms, until DataSendOK reports the outcome of
// the frame just queued; clears the flag.
void sendWait(void);
void SendPKT2(void);
void SendPKT2F(void);
void SendPKT2FP(void);
void SendPKT2FT_init(void);
