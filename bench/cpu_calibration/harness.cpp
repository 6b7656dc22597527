// Runs the calibration cases of the CPU cost model on the Cortex-M3 build of
// the firmware, under an instruction-level emulator (qemu-arm, user mode).
// Each case lies between calibrationBegin and calibrationEnd; cycles.py counts
// the instructions executed between them from the emulator's trace.
//
// The registers are a plain table here: the transmitter is always free, so
// printing costs only the firmware's own code, never a wait for the line.
#include <string.h>

#include "FormConfig.h"
#include "display.h"
#include "kestrelwaves.h"
#include "main_loop.h"
#include "reg_addresses.h"
#include "radio.h"
#include "receive.h"
#include "regs.h"
#include "result.h"
#include "senders.h"
#include "transmit.h"
#include "UserTask.h"
#include "uart.h"

static int32u gRegisters[REG_COUNT];

extern "C" int32u regRead(RegId reg) {
  return reg < REG_COUNT ? gRegisters[reg] : 0;
}

extern "C" void regWrite(RegId reg, int32u value) {
  if (reg < REG_COUNT && reg != REG_SC1_DATA && reg != REG_SC1_UARTSTAT) {
    gRegisters[reg] = value;
  }
}

// The emulator's user mode runs the Thumb-2 code on an application-profile
// core, which has no base-priority register: the mask becomes a variable, one
// register move each way like the chip's mrs/msr (linked with --wrap).
static int32u gBasePri;
extern "C" int32u __wrap__disableBasePri(void) {
  int32u previous = gBasePri;
  gBasePri = kMaskLevel;
  return previous;
}
extern "C" void __wrap__writeBasePri(int32u level) {
  gBasePri = level;
}

// The radio takes the frame (the link stub refuses every transmission).
extern "C" StStatus __wrap_ST_RadioTransmit(int8u* packet) {
  (void)packet;
  return ST_SUCCESS;
}

static __attribute__((noreturn)) void exitWith(int status) {
  register int r0 __asm("r0") = status;
  register int r7 __asm("r7") = 1;  // Linux exit, which the emulator's user mode provides
  __asm volatile("svc 0" ::"r"(r0), "r"(r7));
  for (;;) {
  }
}

// A failed assertion ends the run instead of halting.
extern "C" void __wrap_halInternalAssertHalt(void) {
  exitWith(1);
}

extern "C" __attribute__((noinline)) void calibrationBegin(int id) {
  __asm volatile("" ::"r"(id) : "memory");
}
extern "C" __attribute__((noinline)) void calibrationEnd(int id) {
  __asm volatile("" ::"r"(id) : "memory");
}

static void fillRing(int count) {
  for (int i = 0; i < count; i++) {
    rxQ[i] = (int8u)('a' + i % 26);
  }
  rxHead = (int16u)count;
  rxUsed = (int32u)count;
  uartInPtr = (int32u)count;
  rxRdptr = 0;
  rxQueMaxSize = RX_QUEUE_SIZE;
}

static void runCases(void) {
  gRegisters[REG_SC1_UARTSTAT] = SC_UARTTXFREE | SC_UARTTXIDLE;
  gRegisters[REG_SC1_MODE] = SC1_MODE_UART;
  ParaConf[PC_RETRY] = 3;
  ParaConf[PC_DST_ADDR] = 2;

  // 1: the ring copy of 100 bytes.
  static int8u payload[128];
  fillRing(200);
  calibrationBegin(1);
  UartDataGetToPayload(payload, 100);
  calibrationEnd(1);

  // 2: a Discharge sender's whole pass for 100 bytes: claim, ring copy, frame
  // build, queue and hand-over to the radio. The completion is already
  // counted, so the wait for it ends at once.
  fillRing(100);
  imode = 1;
  txPacketDroppedNotifcation = 1;
  calibrationBegin(2);
  SendPKT2();
  calibrationEnd(2);

  // 3: the console's help display, in command mode.
  imode = 0;
  calibrationBegin(3);
  SimpleHelpD();
  calibrationEnd(3);

  // 4 and 5: the C library's copy and fill by words, word-aligned.
  static int32u from[32], to[32];
  static volatile size_t copySize = 100, fillSize = 128;
  calibrationBegin(4);
  memcpy(to, from, copySize);
  calibrationEnd(4);
  calibrationBegin(5);
  memset(to, 0, fillSize);
  calibrationEnd(5);

  // 6: the rest of a Discharge main-loop pass around a frame: the completion
  // of the frame that case 2 handed over (acknowledged), the send wait that
  // sees it, and the receive pass with nothing received.
  imode = 1;
  calibrationBegin(6);
  ST_RadioTransmitCompleteIsrCallback(ST_PHY_ACK_RECEIVED, 0, FALSE);
  sendWait();
  processRxPacket();
  idle_lp();
  sleep_chk();
  calibrationEnd(6);
}

extern "C" __attribute__((noreturn)) void _start(void) {
  runCases();
  exitWith(0);
}
