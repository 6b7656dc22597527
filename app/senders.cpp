#include "senders.h"

#include <atomic>
#include <string.h>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "frame.h"
#include "result.h"
#include "transmit.h"
#include "uart.h"

int8u FmSendSize;

static const int32u kSendWaitMs = 100;
static const int8u kDischargeMaxData = 100;
static const int8u kFlagDischargeMaxData = 92;

// Frame mode: the host frame, always from the start of the ring: "@@", the
// data length, the destination and the course address (high bytes first),
// then the data.
enum : int8u {
  HOST_START1 = 0,
  HOST_START2 = 1,
  HOST_LENGTH = 2,
  HOST_DST_HI = 3,
  HOST_DST_LO = 4,
  HOST_COURSE_HI = 5,
  HOST_COURSE_LO = 6,
  HOST_HEADER_LENGTH = 7,
};
static const int8u kHostStart = '@';
static const int8u kEmptyMark = 0xFF;  // fills the positions not received since the last reset
static const int8u kHostMaxData = 92;
static const int8u kFrameModeResetLength = 128;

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
  // Cleared by a memset call, as the chip's build does: the host build charges its cycles.
  int8u packet[FRAME_BUFFER_SIZE];
  memset(packet, 0, sizeof packet);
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
  if (ParaConf[PC_TRANSFER_MODE] != TRANSFER_FRAME) {
    return;
  }
  uartRingReset(kEmptyMark, kFrameModeResetLength);
  uartEnableUartMode();
}

// Sends the complete host frame at the start of the ring, of n data bytes.
static void sendHostFrame(int8u n) {
  FmSendSize = n;
  int16u dst = ParaConf[PC_DST_ADDR];
  int16u hostDst = (int16u)((rxQ[HOST_DST_HI] << 8) | rxQ[HOST_DST_LO]);
  if (hostDst != 0x0000) {
    dst = hostDst;
  }
  // Cleared by a memset call, as the chip's build does: the host build charges its cycles.
  int8u packet[FRAME_BUFFER_SIZE];
  memset(packet, 0, sizeof packet);
  memcpy(packet + FRAME_PAYLOAD, &rxQ[HOST_HEADER_LENGTH], n);
  frameBuild(packet, dst, n);
  int8u courseHi = rxQ[HOST_COURSE_HI];
  int8u courseLo = rxQ[HOST_COURSE_LO];
  int8u step = (courseHi == 0xFF || courseLo == 0xFF) ? 1 : 2;
  frameSetCourse(packet, (int16u)((courseHi << 8) | courseLo), step);
  enqueueTxPacket(TRUE, ParaConf[PC_DST_ADDR], packet, 0);
}

// How many bytes the ring has received since its last reset. The positions
// below it hold what arrived, whatever its value: 0xFF is data like any other.
static int16u hostBytesReceived(void) {
  int16u received = rxHead;
  // The bytes are read only after the index that shows them written.
  std::atomic_signal_fence(std::memory_order_acquire);
  return received;
}

void SendPKT2FP(void) {
  int16u received = hostBytesReceived();
  if (received > HOST_START1 && rxQ[HOST_START1] == kHostStart) {
    if (received <= HOST_START2) {
      // The second start byte has not arrived yet.
    } else if (rxQ[HOST_START2] != kHostStart) {
      res_dsp(RESULT_BAD_START);
      SendPKT2FT_init();
    } else if (received > HOST_LENGTH) {
      int8u n = rxQ[HOST_LENGTH];
      if (n == 0 || n > kHostMaxData) {
        SendPKT2FT_init();
      } else if (received >= HOST_HEADER_LENGTH + n) {
        sendHostFrame(n);
        // Whatever followed the host frame goes with the reset.
        SendPKT2FT_init();
        halInternalResetWatchDog();
      }
    }
    sendWait();
  }
  if (hostBytesReceived() > HOST_START1 && rxQ[HOST_START1] != kHostStart) {
    res_dsp(RESULT_BAD_START);
    SendPKT2FT_init();
  }
}
