#include "transmit.h"

#include <string.h>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "kw_assert.h"
#include "result.h"

TxQueueType txDirectQ[TX_DIRECT_QUEUE_SIZE];
int8u txDirectQHead;
int8u txDirectQTail;
TxQueueType txIndirectQ;

// Safe for packetIsDone before the first transmission.
int8u* txPacket;
boolean* txPacketInUse = &txDirectQ[0].inUse;
int8u* txPacketSfd;
volatile boolean txPacketIsDirect = TRUE;
volatile boolean txPacketInFlight;
volatile int8u txPacketAttemptsLeft = 1;
int8u txPacketSlot;

volatile int32u txPacketDroppedNotifcation;
volatile int8u DataSendOK;

RadioTransmitConfig radioTransmitConfig = {
    TRUE,  // waitForAck
    TRUE,  // checkCca
    4,     // ccaAttemptMax
    3,     // backoffExponentMin
    5,     // backoffExponentMax
    TRUE,  // appendCrc
};

static int8u nextIndex(int8u index) {
  return (int8u)((index + 1) % TX_DIRECT_QUEUE_SIZE);
}

static void advanceHead(void) {
  txDirectQHead = nextIndex(txDirectQHead);
}

// Only a direct frame leaves the ring, and only while the tail still points at
// it: a clear during its transmissions has already moved the tail past it.
static void advanceTail(void) {
  if (txPacketIsDirect && txDirectQTail == txPacketSlot) {
    txDirectQTail = nextIndex(txDirectQTail);
  }
}

static void fillSlot(TxQueueType* slot, boolean sendNow, int16u dstShortAddr, const int8u* packet,
                     int8u sfdPtrOffset) {
  slot->sendNow = sendNow;
  slot->dstShortAddr = dstShortAddr;
  memcpy(slot->packet, packet, (size_t)packet[FRAME_LENGTH] + 1);
  slot->sfdPtr = sfdPtrOffset == 0 ? nullptr : &slot->packet[sfdPtrOffset];
  slot->inUse = TRUE;
}

static void reportQueueFull(void) {
  if (imode == 0) {
    res_dsp(RESULT_QUEUE_FULL);
  }
}

static void directTransmit(int16u dstShortAddr, const int8u* packet, int8u sfdPtrOffset) {
  // The slot of the frame on the air counts as taken until its final status,
  // so the head never overwrites the bytes that the retries send.
  if (txDirectQ[txDirectQHead].inUse) {
    reportQueueFull();
    clearDirectQueue();
    return;
  }
  fillSlot(&txDirectQ[txDirectQHead], TRUE, dstShortAddr, packet, sfdPtrOffset);
  advanceHead();
}

static void indirectTransmit(int16u dstShortAddr, const int8u* packet, int8u sfdPtrOffset) {
  if (txIndirectQ.inUse) {
    reportQueueFull();
    return;
  }
  fillSlot(&txIndirectQ, FALSE, dstShortAddr, packet, sfdPtrOffset);
}

void enqueueTxPacket(boolean direct, int16u dstShortAddr, int8u* packet, int8u sfdPtrOffset) {
  // A slot holds the length byte and at most 127 more.
  assert(packet[FRAME_LENGTH] <= FRAME_MAX_LENGTH);
  if (direct) {
    directTransmit(dstShortAddr, packet, sfdPtrOffset);
  } else {
    indirectTransmit(dstShortAddr, packet, sfdPtrOffset);
  }
  txTick();
}

// Hands the slot's frame to the radio as the current frame. The slot stays in
// use and the frame in flight until its final status: the radio holds one
// frame at a time and reads it from the slot until then.
static void startTransmission(TxQueueType* slot, boolean isDirect, int8u slotIndex) {
  txPacketInUse = &slot->inUse;
  txPacket = slot->packet;
  txPacketSfd = slot->sfdPtr;
  txPacketIsDirect = isDirect;
  txPacketSlot = slotIndex;
  txPacketInFlight = TRUE;
  // Counted before the hand-over, so the completion always sees the rest.
  txPacketAttemptsLeft = (int8u)(ParaConf[PC_RETRY] & 0xFF);
  if (txPacketSfd != nullptr) {
    ST_RadioEnableSfdSentNotification(TRUE);
  }
  txPacketAttemptsLeft--;
  StStatus status = ST_RadioTransmit(txPacket);
  assert(status == ST_SUCCESS);
}

// Each check and its start happen with interrupts masked: a completion
// between reading the slot and reading the flight flag would free the slot
// and end the flight, and the frame just acknowledged would go out again.
static void indirectTxTick(void) {
  ATOMIC({
    if (txIndirectQ.inUse && txIndirectQ.sendNow && !txPacketInFlight) {
      startTransmission(&txIndirectQ, FALSE, 0);
    }
  })
}

static void directTxTick(void) {
  ATOMIC({
    TxQueueType* slot = &txDirectQ[txDirectQTail];
    if (slot->inUse && !txPacketInFlight) {
      startTransmission(slot, TRUE, txDirectQTail);
    }
  })
}

void txTick(void) {
  indirectTxTick();
  directTxTick();
  if (txPacketDroppedNotifcation != 0) {
    DataSendOK = 1;
    if (imode == 0 && ParaConf[PC_DST_ADDR] != BROADCAST_ADDR) {
      res_dsp(RESULT_DROPPED);
    }
    ATOMIC(txPacketDroppedNotifcation = txPacketDroppedNotifcation - 1;)
  }
}

void packetIsDone(void) {
  *txPacketInUse = FALSE;
  txPacketInFlight = FALSE;
}

void clearDirectQueue(void){ATOMIC({
  txPacketAttemptsLeft = 0;
  // A direct frame still on the air keeps its slot until its final status;
  // the ring restarts behind it, so its completion leaves the tail alone.
  boolean onAir = txPacketInFlight && txPacketIsDirect;
  for (int8u i = 0; i < TX_DIRECT_QUEUE_SIZE; i++) {
    if (!(onAir && i == txPacketSlot)) {
      txDirectQ[i].inUse = FALSE;
    }
  }
  txDirectQHead = onAir ? nextIndex(txPacketSlot) : 0;
  txDirectQTail = txDirectQHead;
})}

boolean isDataPendingForShortId(int16u shortId) {
  return txIndirectQ.inUse && txIndirectQ.dstShortAddr == shortId;
}

static void retryOrDrop(void) {
  if (txPacketAttemptsLeft != 0) {
    if (txPacketSfd != nullptr) {
      ST_RadioEnableSfdSentNotification(TRUE);
    }
    txPacketAttemptsLeft--;
    StStatus status_code = ST_RadioTransmit(txPacket);
    assert(status_code == ST_SUCCESS);
  } else {
    txPacketDroppedNotifcation = txPacketDroppedNotifcation + 1;
    packetIsDone();
    advanceTail();
  }
}

extern "C" void ST_RadioTransmitCompleteIsrCallback(StStatus status, int32u sfdSentTime,
                                                    boolean framePending) {
  (void)sfdSentTime;
  (void)framePending;
  // One completion per hand-over; a stray one must not move the ring.
  if (!txPacketInFlight) {
    return;
  }
  switch (status) {
    case ST_SUCCESS:
      packetIsDone();
      advanceTail();
      break;
    case ST_PHY_ACK_RECEIVED:
      packetIsDone();
      advanceTail();
      DataSendOK = 1;
      break;
    case ST_MAC_NO_ACK_RECEIVED:
    case ST_PHY_TX_CCA_FAIL:
      retryOrDrop();
      break;
    case ST_PHY_TX_UNDERFLOW:
    case ST_PHY_TX_INCOMPLETE:
    default:
      assert(0);
      break;
  }
}

extern "C" void ST_RadioSfdSentIsrCallback(int32u sfdSentTime) {
  if (txPacketSfd != nullptr) {
    txPacketSfd[0] = (int8u)(sfdSentTime & 0xFF);
    txPacketSfd[1] = (int8u)((sfdSentTime >> 8) & 0xFF);
    txPacketSfd[2] = (int8u)(((sfdSentTime >> 16) & 0xFF) | 0x80);
  }
  ST_RadioEnableSfdSentNotification(FALSE);
}

extern "C" boolean ST_RadioDataPendingShortIdIsrCallback(int16u shortId) {
  return isDataPendingForShortId(shortId);
}

extern "C" boolean ST_RadioDataPendingLongIdIsrCallback(int8u* longId) {
  (void)longId;
  return FALSE;
}
