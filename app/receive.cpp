#include "receive.h"

#include <atomic>
#include <string.h>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "frame.h"
#include "kw_stdio.h"
#include "transmit.h"
#include "uart.h"

RadioReceiveType rxData;
int8u SimpleHEAD[SIMPLE_HEAD_SIZE];

static const int8u kMinLength = 10;
static const int32u kRelayWaitMs = 100;

extern "C" void ST_RadioReceiveIsrCallback(int8u* packet, boolean ackFramePendingSet, int32u time,
                                           int16u errors, int8s rssi) {
  if (!activeInNetwork || rxData.packetBeingProcessed) {
    return;
  }
  // The slot holds the length byte and 127 bytes; no radio frame is longer.
  if (packet[FRAME_LENGTH] > FRAME_MAX_LENGTH) {
    return;
  }
  memcpy(rxData.packet, packet, (size_t)packet[FRAME_LENGTH] + 1);
  rxData.ackFramePendingSet = ackFramePendingSet;
  rxData.time = time;
  rxData.errors = errors;
  rxData.rssi = rssi;
  // The slot's contents are complete before the pass can see the flag.
  std::atomic_signal_fence(std::memory_order_release);
  rxData.packetBeingProcessed = TRUE;
}

// A lost frame in the radio is no different from one that finds the slot
// full: the link has no report for either, and reception goes on.
extern "C" void ST_RadioOverflowIsrCallback(void) {}

static boolean takeSlot(void) {
  if (!rxData.packetBeingProcessed) {
    return FALSE;
  }
  std::atomic_signal_fence(std::memory_order_acquire);
  return TRUE;
}

static void releaseSlot(void) {
  std::atomic_signal_fence(std::memory_order_release);
  rxData.packetBeingProcessed = FALSE;
}

static void refreshSimpleHead(void) {
  int16u pan = ST_RadioGetPanId();
  int16u node = ST_RadioGetNodeId();
  SimpleHEAD[0] = (int8u)(pan >> 8);
  SimpleHEAD[1] = (int8u)(pan & 0xFF);
  SimpleHEAD[2] = (int8u)(node >> 8);
  SimpleHEAD[3] = (int8u)(node & 0xFF);
}

// The data length of the frame in the slot, when the frame holds its whole
// link header and every data byte that it claims. Anything shorter would be
// read from what earlier frames left in the slot.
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
static boolean rssiPasses(void) {
  int8u magnitude = (int8u) ~(int8u)rxData.rssi;
  int16u threshold = ParaConf[PC_RSSI_THRESHOLD];
  return threshold == 0 || threshold >= magnitude;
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

// Relays the frame in the slot while its hop counter lasts; the copy keeps
// destination and source. raiseSequence: the copy carries sequence number + 1.
static void multiHopRelay(int8u dataLength, boolean raiseSequence) {
  int8u copy[FRAME_BUFFER_SIZE];
  memcpy(copy, rxData.packet, sizeof copy);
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

// Relays the frame in the slot one step along its course: to course address 2
// for step 2, to course address 1 for step 3, with this node as the source.
static void courseRelay(int8u dataLength, int8u step) {
  int8u copy[FRAME_BUFFER_SIZE];
  memcpy(copy, rxData.packet, sizeof copy);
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
  if (!takeSlot()) {
    return;
  }
  const int8u* p = rxData.packet;
  int8u n;
  if (p[FRAME_LENGTH] >= kMinLength) {
    refreshSimpleHead();
    if (frameHoldsItsData(p, &n) && rssiPasses()) {
      if (isBroadcastFrame(p)) {
        writeData(p, n);
        writeLineEnd();
      } else if (ParaConf[PC_BRD_MODE] == RELAY_MULTI_HOP) {
        if (isForThisNode(p)) {
          writeData(p, n);
          writeLineEnd();
        } else if (!isFromThisNode(p)) {
          multiHopRelay(n, FALSE);
        }
      } else if (isForThisNode(p)) {
        if (ParaConf[PC_SRC_OUT] == 1) {
          printf("%x,", frameSource(p));
        }
        writeData(p, n);
        writeLineEnd();
      }
    }
  }
  releaseSlot();
}

void FlameHeadOut(void) {
  const int8u* p = rxData.packet;
  switch (ParaConf[PC_RSSI_OUT] & 0xFF) {
    case 1:
      putchar(p[FRAME_DATA_LENGTH]);
      putchar((int8u)rxData.rssi);
      putchar(p[FRAME_PAN_HI]);
      putchar(p[FRAME_PAN_LO]);
      putchar(p[FRAME_SRC_HI]);
      putchar(p[FRAME_SRC_LO]);
      break;
    case 2:
      printf("Len=%x", p[FRAME_DATA_LENGTH]);
      printf(" RSSI=-%d", -1 - (int)rxData.rssi);
      printf(" PAN=%x%x", p[FRAME_PAN_HI], p[FRAME_PAN_LO]);
      printf(" Recive Address=%x%x", p[FRAME_SRC_HI], p[FRAME_SRC_LO]);
      printf("Data=");
      break;
    default:
      break;
  }
}

// Writes the frame in the slot to the host, header included, with CTS high.
static void deliverWithHeader(int8u dataLength) {
  cts_on();
  FlameHeadOut();
  writeData(rxData.packet, dataLength);
  writeLineEnd();
  cts_off();
}

void processRxPacketF(void) {
  if (!takeSlot()) {
    return;
  }
  const int8u* p = rxData.packet;
  int8u n;
  if (p[FRAME_LENGTH] >= kMinLength) {
    refreshSimpleHead();
    if (frameHoldsItsData(p, &n) && rssiPasses()) {
      // Broadcasts, and in the plain mode frames for this node, are delivered alike.
      // NOLINTNEXTLINE(bugprone-branch-clone)
      if (isBroadcastFrame(p)) {
        deliverWithHeader(n);
      } else if (ParaConf[PC_BRD_MODE] == RELAY_MULTI_HOP) {
        if (isForThisNode(p)) {
          deliverWithHeader(n);
        } else if (!isFromThisNode(p)) {
          multiHopRelay(n, TRUE);
        }
      } else if (ParaConf[PC_BRD_MODE] == RELAY_COURSE) {
        if (isForThisNode(p)) {
          int8u step = p[FRAME_COURSE_STEP];
          if (step == 1) {
            deliverWithHeader(n);
          } else if (step == 2 || step == 3) {
            courseRelay(n, step);
          }
        }
      } else if (isForThisNode(p)) {
        deliverWithHeader(n);
      }
    }
  }
  releaseSlot();
}
