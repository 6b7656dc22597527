#include "receive.h"

#include <atomic>
#include <string.h>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "frame.h"
#include "history.h"
#include "kw_stdio.h"
#include "transmit.h"
#include "uart.h"

RadioReceiveType rxFrameQueue[RX_FRAME_QUEUE_SIZE];
int8u SimpleHEAD[SIMPLE_HEAD_SIZE];

static const int8u kMinLength = 10;
static const int32u kRelayWaitMs = 100;

// The oldest frame's place, moved only by the passes; the next place to fill,
// moved only by the callback.
static int8u rxFrameHead;
static volatile int8u rxFrameTail;
// Set by the callback that filled the last place, while it holds the radio's
// automatic acknowledgement off.
static volatile boolean ackHeld;

static int8u nextPlace(int8u place) {
  return (int8u)((place + 1) % RX_FRAME_QUEUE_SIZE);
}

extern "C" void ST_RadioReceiveIsrCallback(int8u* packet, boolean ackFramePendingSet, int32u time,
                                           int16u errors, int8s rssi) {
  RadioReceiveType* place = &rxFrameQueue[rxFrameTail];
  // A frame that finds every place full was not acknowledged: its sender retries.
  if (!activeInNetwork || place->packetBeingProcessed) {
    return;
  }
  // A place holds the length byte and 127 bytes; no radio frame is longer.
  if (packet[FRAME_LENGTH] > FRAME_MAX_LENGTH) {
    return;
  }
  memcpy(place->packet, packet, (size_t)packet[FRAME_LENGTH] + 1);
  place->ackFramePendingSet = ackFramePendingSet;
  place->time = time;
  place->errors = errors;
  place->rssi = rssi;
  // The place's contents are complete before the pass can see the flag.
  std::atomic_signal_fence(std::memory_order_release);
  place->packetBeingProcessed = TRUE;
  rxFrameTail = nextPlace(rxFrameTail);
  // The last place is taken: the next frame must not be acknowledged. An
  // acknowledgement that was off already (during the console) stays off.
  if (rxFrameQueue[rxFrameTail].packetBeingProcessed && ST_RadioAutoAckEnabled()) {
    ackHeld = TRUE;
    ST_RadioEnableAutoAck(FALSE);
  }
}

// A lost frame in the radio is no different from one that finds the queue
// full: the link has no report for either, and reception goes on.
extern "C" void ST_RadioOverflowIsrCallback(void) {}

int8u rxFramesWaiting(void) {
  int8u n = 0;
  for (int8u i = 0; i < RX_FRAME_QUEUE_SIZE; i++) {
    if (rxFrameQueue[i].packetBeingProcessed) {
      n++;
    }
  }
  return n;
}

// The oldest frame, when there is one.
static RadioReceiveType* takeFrame(void) {
  RadioReceiveType* frame = &rxFrameQueue[rxFrameHead];
  if (!frame->packetBeingProcessed) {
    return nullptr;
  }
  std::atomic_signal_fence(std::memory_order_acquire);
  return frame;
}

// Frees the oldest frame's place; a place free again means acknowledging again.
static void releaseFrame(RadioReceiveType* frame) {
  ATOMIC({
    std::atomic_signal_fence(std::memory_order_release);
    frame->packetBeingProcessed = FALSE;
    rxFrameHead = nextPlace(rxFrameHead);
    if (ackHeld) {
      ackHeld = FALSE;
      ST_RadioEnableAutoAck(TRUE);
    }
  })
}

static void refreshSimpleHead(void) {
  int16u pan = ST_RadioGetPanId();
  int16u node = ST_RadioGetNodeId();
  SimpleHEAD[0] = (int8u)(pan >> 8);
  SimpleHEAD[1] = (int8u)(pan & 0xFF);
  SimpleHEAD[2] = (int8u)(node >> 8);
  SimpleHEAD[3] = (int8u)(node & 0xFF);
}

// The data length of the frame, when the frame holds its whole
// link header and every data byte that it claims. Anything shorter would be
// read from what earlier frames left in the place.
static boolean frameHoldsItsData(const int8u* p, int8u* dataLength) {
  int8u length = p[FRAME_LENGTH];
  if (length < FRAME_RX_OVERHEAD) {
    return FALSE;
  }
  int8u claimed = p[FRAME_DATA_LENGTH];
  if (claimed > length - FRAME_RX_OVERHEAD) {
    return FALSE;
  }
  *dataLength = claimed;
  return TRUE;
}

// Passes when the magnitude 255 - rssi (low 8 bits) is within the threshold.
static boolean rssiPasses(const RadioReceiveType* frame) {
  int8u magnitude = (int8u) ~(int8u)frame->rssi;
  int16u threshold = ParaConf[PC_RSSI_THRESHOLD];
  return threshold == 0 || threshold >= magnitude;
}

// What both passes ask first: a length byte of 10 or more (the own address is
// then refreshed), this module's header layout, the whole link header and
// data, and the RSSI threshold.
static boolean frameAccepted(const RadioReceiveType* frame, int8u* dataLength) {
  const int8u* p = frame->packet;
  if (p[FRAME_LENGTH] < kMinLength) {
    return FALSE;
  }
  refreshSimpleHead();
  return frameHasOwnLayout(p) && frameHoldsItsData(p, dataLength) && rssiPasses(frame);
}

// TRUE the first time a frame comes; a repeat of one taken from the same
// source is dropped. The radio acknowledged the repeat all the same, so its
// sender stops. number: what the frame's copies keep of its sequence number.
static boolean takenOnce(const int8u* p, int8u dataLength, int8u number) {
  return frameHistoryTake(frameSource(p), frameIdentity(p, dataLength, number),
                          halCommonGetInt32uMillisecondTick());
}

static boolean isBroadcastFrame(const int8u* p) {
  return p[FRAME_DST_LO] == 0xFF && p[FRAME_DST_HI] == 0xFF;
}

static boolean isForThisNode(const int8u* p) {
  return p[FRAME_DST_HI] == SimpleHEAD[2] && p[FRAME_DST_LO] == SimpleHEAD[3];
}

static boolean isFromThisNode(const int8u* p) {
  return p[FRAME_SRC_HI] == SimpleHEAD[2] && p[FRAME_SRC_LO] == SimpleHEAD[3];
}

static void writeData(const int8u* p, int8u dataLength) {
  for (int8u i = 0; i < dataLength; i++) {
    putchar(p[FRAME_PAYLOAD + i]);
  }
}

static void writeLineEnd(void) {
  if (ParaConf[PC_CRLF_OUT] == 1) {
    printf("\r\n");
  }
}

// Queues a relayed copy and keeps the main loop for the full relay wait.
static void relaySend(int8u* copy, int8u dataLength) {
  // A copy must fit the 127-byte frame limit.
  if (dataLength > FRAME_MAX_DATA) {
    return;
  }
  copy[FRAME_LENGTH] = (int8u)(dataLength + FRAME_OVERHEAD);
  enqueueTxPacket(TRUE, frameDestination(copy), copy, 0);
  int32u t0 = halCommonGetInt32uMillisecondTick();
  do {
    halInternalResetWatchDog();
    txTick();
  } while ((int32u)(halCommonGetInt32uMillisecondTick() - t0) < kRelayWaitMs);
}

// Relays the frame while its hop counter lasts; the copy keeps destination
// and source. raiseSequence: the copy carries sequence number + 1.
static void multiHopRelay(const int8u* packet, int8u dataLength, boolean raiseSequence) {
  int8u copy[FRAME_BUFFER_SIZE];
  memcpy(copy, packet, sizeof copy);
  if (raiseSequence) {
    copy[FRAME_SEQ]++;
  }
  if (copy[FRAME_HOP] != 0) {
    copy[FRAME_HOP]--;
  }
  if (copy[FRAME_HOP] == 0) {
    return;
  }
  relaySend(copy, dataLength);
}

// Relays the frame one step along its course: to course address 2 for step 2,
// to course address 1 for step 3, with this node as the source.
static void courseRelay(const int8u* packet, int8u dataLength, int8u step) {
  int8u copy[FRAME_BUFFER_SIZE];
  memcpy(copy, packet, sizeof copy);
  copy[FRAME_SEQ]++;
  copy[FRAME_COURSE_STEP] = (int8u)(step - 1);
  if (step == 2) {
    copy[FRAME_DST_LO] = copy[FRAME_COURSE2_LO];
    copy[FRAME_DST_HI] = copy[FRAME_COURSE2_HI];
  } else {
    copy[FRAME_DST_LO] = copy[FRAME_COURSE1_LO];
    copy[FRAME_DST_HI] = copy[FRAME_COURSE1_HI];
  }
  copy[FRAME_SRC_LO] = SimpleHEAD[3];
  copy[FRAME_SRC_HI] = SimpleHEAD[2];
  relaySend(copy, dataLength);
}

void processRxPacket(void) {
  RadioReceiveType* frame = takeFrame();
  if (frame == nullptr) {
    return;
  }
  const int8u* p = frame->packet;
  int8u n;
  // The copies of a multi-hop frame keep its sequence number.
  int8u number = p[FRAME_SEQ];
  if (frameAccepted(frame, &n)) {
    if (isBroadcastFrame(p)) {
      if (takenOnce(p, n, number)) {
        writeData(p, n);
        writeLineEnd();
      }
    } else if (ParaConf[PC_BRD_MODE] == RELAY_MULTI_HOP) {
      if (isForThisNode(p)) {
        if (takenOnce(p, n, number)) {
          writeData(p, n);
          writeLineEnd();
        }
      } else if (!isFromThisNode(p) && takenOnce(p, n, number)) {
        multiHopRelay(p, n, FALSE);
      }
    } else if (isForThisNode(p) && takenOnce(p, n, number)) {
      if (ParaConf[PC_SRC_OUT] == 1) {
        printf("%x,", frameSource(p));
      }
      writeData(p, n);
      writeLineEnd();
    }
  }
  releaseFrame(frame);
}

void FlameHeadOut(void) {
  const RadioReceiveType* frame = &rxFrameQueue[rxFrameHead];
  const int8u* p = frame->packet;
  switch (ParaConf[PC_RSSI_OUT] & 0xFF) {
    case 1:
      putchar(p[FRAME_DATA_LENGTH]);
      putchar((int8u)frame->rssi);
      putchar(p[FRAME_PAN_HI]);
      putchar(p[FRAME_PAN_LO]);
      putchar(p[FRAME_SRC_HI]);
      putchar(p[FRAME_SRC_LO]);
      break;
    case 2:
      printf("Len=%x", p[FRAME_DATA_LENGTH]);
      printf(" RSSI=-%d", -1 - (int)frame->rssi);
      printf(" PAN=%x%x", p[FRAME_PAN_HI], p[FRAME_PAN_LO]);
      printf(" Recive Address=%x%x", p[FRAME_SRC_HI], p[FRAME_SRC_LO]);
      printf("Data=");
      break;
    default:
      break;
  }
}

// Writes the oldest frame to the host, header included, with CTS high.
static void deliverWithHeader(const int8u* packet, int8u dataLength) {
  cts_on();
  FlameHeadOut();
  writeData(packet, dataLength);
  writeLineEnd();
  cts_off();
}

void processRxPacketF(void) {
  RadioReceiveType* frame = takeFrame();
  if (frame == nullptr) {
    return;
  }
  const int8u* p = frame->packet;
  int8u n;
  // The copies of a multi-hop frame raise its sequence number by what they
  // take from its hop counter: the sum stays the frame's own.
  int8u number = (int8u)(p[FRAME_SEQ] + p[FRAME_HOP]);
  if (frameAccepted(frame, &n)) {
    // Broadcasts, and in the plain mode frames for this node, are delivered alike.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (isBroadcastFrame(p)) {
      if (takenOnce(p, n, number)) {
        deliverWithHeader(p, n);
      }
    } else if (ParaConf[PC_BRD_MODE] == RELAY_MULTI_HOP) {
      if (isForThisNode(p)) {
        if (takenOnce(p, n, number)) {
          deliverWithHeader(p, n);
        }
      } else if (!isFromThisNode(p) && takenOnce(p, n, number)) {
        multiHopRelay(p, n, TRUE);
      }
    } else if (ParaConf[PC_BRD_MODE] == RELAY_COURSE) {
      int8u step = p[FRAME_COURSE_STEP];
      if (isForThisNode(p) && step >= 1 && step <= 3 && takenOnce(p, n, number)) {
        if (step == 1) {
          deliverWithHeader(p, n);
        } else {
          courseRelay(p, n, step);
        }
      }
    } else if (isForThisNode(p) && takenOnce(p, n, number)) {
      deliverWithHeader(p, n);
    }
  }
  releaseFrame(frame);
}
