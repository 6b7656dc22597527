#include <string.h>

#include "chip.h"
#include "frame.h"
#include "kestrelwaves.h"
#include "transmit.h"
#include "uart.h"

int8u FmSendSize;

static const int32u kSendWaitMs = 100;
static const int8u kDischargeMaxData = 100;
static const int8u kFlagDischargeMaxData = 92;

// Frame mode: the host frame, always from the start of the ring.
static const int8u kHostStart = '@';
static const int8u kEmptyMark = 0xFF;  // a position not received since the last reset
static const int8u kHostHeaderLength = 7;
static const int8u kHostMaxData = 92;
static const int8u kFrameModeResetLength = 128;
static const int8u kResultBadStart = 2;

void sendWait(void) {
  int32u t0 = halCommonGetInt32uMillisecondTick();
  for (;;) {
    halInternalResetWatchDog();
    txTick();
    if (DataSendOK == 1) {
      DataSendOK = 0;
      return;
    }
    if ((int32u)(halCommonGetInt32uMillisecondTick() - t0) >= kSendWaitMs) {
      return;
    }
  }
}

// Claims up to maxData unclaimed ring bytes and sends them as one frame.
static void sendRingChunk(int8u maxData) {
  if (uartInPtr == 0) {
    return;
  }
  int32u claimed;
  ATOMIC({
    claimed = uartInPtr;
    if (claimed > maxData) {
      claimed = maxData;
    }
    uartInPtr = uartInPtr - claimed;
  })
  int8u packet[FRAME_BUFFER_SIZE] = {0};
  // The copy stops early when the ring turns out to have overrun; the frame
  // then carries only what was really copied, and nothing when that is 0.
  int16u copied = UartDataGetToPayload(packet + FRAME_PAYLOAD, (int)claimed);
  if (copied == 0) {
    return;
  }
  int16u dst = ParaConf[PC_DST_ADDR];
  frameBuild(packet, dst, (int8u)copied);
  enqueueTxPacket(TRUE, dst, packet, 0);
  halInternalResetWatchDog();
  sendWait();
}

void SendPKT2(void) {
  sendRingChunk(kDischargeMaxData);
}

void SendPKT2F(void) {
  sendRingChunk(kFlagDischargeMaxData);
}

void SendPKT2FT_init(void) {
  if (ParaConf[PC_TRANSFER_MODE] != 2) {
    return;
  }
  ATOMIC({
    memset(rxQ, kEmptyMark, kFrameModeResetLength);
    rxUsed = 0;
    rxHead = 0;
    rxRdptr = 0;
    uartInPtr = 0;
    rxTail = 0;
    rxQueMaxSize = RX_QUEUE_SIZE;
  })
  uartEnableUartMode();
}

// Sends the complete host frame at the start of the ring, of n data bytes.
static void sendHostFrame(int8u n) {
  FmSendSize = n;
  int16u dst = ParaConf[PC_DST_ADDR];
  int16u hostDst = (int16u)((rxQ[3] << 8) | rxQ[4]);
  if (hostDst != 0x0000) {
    dst = hostDst;
  }
  int8u packet[FRAME_BUFFER_SIZE] = {0};
  memcpy(packet + FRAME_PAYLOAD, &rxQ[kHostHeaderLength], n);
  frameBuild(packet, dst, n);
  int8u step = (rxQ[5] == 0xFF || rxQ[6] == 0xFF) ? 1 : 2;
  frameSetCourse(packet, (int16u)((rxQ[5] << 8) | rxQ[6]), step);
  enqueueTxPacket(TRUE, ParaConf[PC_DST_ADDR], packet, 0);
}

void SendPKT2FP(void) {
  if (rxQ[0] == kHostStart) {
    if (rxQ[1] == kEmptyMark) {
      // The second start byte has not arrived yet.
    } else if (rxQ[1] != kHostStart) {
      res_dsp(kResultBadStart);
      SendPKT2FT_init();
    } else if (rxHead >= 3) {
      int8u n = rxQ[2];
      if (n == 0 || n > kHostMaxData) {
        SendPKT2FT_init();
      } else if (rxHead >= kHostHeaderLength + n) {
        sendHostFrame(n);
        // Whatever followed the host frame goes with the reset.
        SendPKT2FT_init();
        halInternalResetWatchDog();
      }
    }
    sendWait();
  }
  if (rxQ[0] != kEmptyMark && rxQ[0] != kHostStart) {
    res_dsp(kResultBadStart);
    SendPKT2FT_init();
  }
}
