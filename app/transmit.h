// The transmit queue: 20 direct slots and one indirect slot, one frame on the
// radio at a time, retries and drop reports.
#pragma once

#include "kw_types.h"

extern volatile int8u DataSendOK;

void enqueueTxPacket(boolean direct, int16u dstShortAddr, int8u* packet, int8u sfdPtrOffset);
void txTick(void);
void clearDirectQueue(void);
