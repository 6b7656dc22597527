// The transmit queue: 20 direct slots and one indirect slot, one frame on the
// radio at a time, retries and drop reports.
#pragma once

#include "frame.h"
#include "kw_types.h"
#include "radio.h"

enum : int8u { TX_DIRECT_QUEUE_SIZE = 20 };

typedef struct {
  boolean inUse;  // holds a frame, until that frame's final status
  boolean sendNow;
  int16u dstShortAddr;
  int8u packet[FRAME_BUFFER_SIZE];
  int8u* sfdPtr;
} TxQueueType;

extern TxQueueType txDirectQ[TX_DIRECT_QUEUE_SIZE];
extern int8u txDirectQHead;
extern int8u txDirectQTail;
extern TxQueueType txIndirectQ;

// The current frame: the one last handed to the radio.
extern int8u* txPacket;
extern boolean* txPacketInUse;
extern int8u* txPacketSfd;
extern volatile boolean txPacketIsDirect;
extern volatile boolean txPacketInFlight;
extern volatile int8u txPacketAttemptsLeft;
// The direct slot that holds the current frame.
extern int8u txPacketSlot;

extern volatile int32u txPacketDroppedNotifcation;
extern volatile int8u DataSendOK;

extern "C" RadioTransmitConfig radioTransmitConfig;

void enqueueTxPacket(boolean direct, int16u dstShortAddr, int8u* packet, int8u sfdPtrOffset);
void txTick(void);
void packetIsDone(void);
void clearDirectQueue(void);
boolean isDataPendingForShortId(int16u shortId);
