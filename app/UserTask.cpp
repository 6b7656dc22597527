#include "UserTask.h"

#include <string.h>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "frame.h"
#include "senders.h"
#include "timer.h"
#include "transmit.h"

int16u timer1_counter;

static const int8u kEui64Length = 8;

void idle_lp(void) {}
void idle_lpF(void) {}
void idle_lpFP(void) {}

// Counts at most one timer tick per main-loop pass, however many interrupts
// came during the pass.
void Timer_func(void) {
  if (timer1_interrupt != 1) {
    return;
  }
  timer1_interrupt = 0;
  timer1_counter++;
  if (timer1_counter < ParaConf[PC_TIMER_CYCLE]) {
    return;
  }
  if (ParaConf[PC_TIMER_USE] == 1) {
    timer1_send();
  }
  timer1_counter = 0;
}

void timer1_send(void) {
  int8u* Mac_Addr = ST_RadioGetEui64();
  // Cleared by a memset call, as the chip's build does: the host build charges its cycles.
  int8u packet[FRAME_BUFFER_SIZE];
  memset(packet, 0, sizeof packet);
  int16u dst = ParaConf[PC_DST_ADDR];
  memcpy(packet + FRAME_PAYLOAD, Mac_Addr, kEui64Length);
  frameBuild(packet, dst, kEui64Length);
  enqueueTxPacket(TRUE, dst, packet, 0);
  halInternalResetWatchDog();
  sendWait();
}
