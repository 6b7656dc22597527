#include "fixture.h"

#include <cstring>

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "UserTask.h"
#include "kestrelwaves.h"
#include "transmit.h"
#include "uart.h"

int kwFirmwareMain(void);

void resetFirmwareState() {
  memset(ParaConf, 0, sizeof ParaConf);
  currSeqNum = 0;
  radioPowerState = ST_RADIO_POWER_MODE_OFF;
  userFlashAddress = 0x0801FF00u;
  SerialBrd = 115200;
  activeInNetwork = FALSE;
  imode = 0;
  wakeTimer = 0;
  wakeGpio = 0;
  memset(rxQ, 0, sizeof rxQ);
  rxHead = rxTail = 0;
  rxUsed = 0;
  rxRdptr = 0;
  uartInPtr = 0;
  rxQueMaxSize = 0;
  timer1_interrupt = 0;
  timer1_counter = 0;
  DataSendOK = 0;
  memset(txDirectQ, 0, sizeof txDirectQ);
  txDirectQHead = 0;
  txDirectQTail = 0;
  memset(&txIndirectQ, 0, sizeof txIndirectQ);
  txPacket = nullptr;
  txPacketInUse = &txDirectQ[0].inUse;
  txPacketSfd = nullptr;
  txPacketIsDirect = TRUE;
  txPacketInFlight = FALSE;
  txPacketAttemptsLeft = 1;
  txPacketSlot = 0;
  txPacketDroppedNotifcation = 0;
  FmSendSize = 0;
  memset(&rxData, 0, sizeof rxData);
  memset(SimpleHEAD, 0, sizeof SimpleHEAD);
}

host::Stop::Reason runFirmwareUntil(int64_t ms) {
  host::setStopTime(ms * host::kNsPerMs);
  try {
    kwFirmwareMain();
  } catch (const host::Stop& stop) {
    host::setStopTime(host::kNever);
    return stop.reason;
  }
  return host::Stop::TestDone;
}

void runFor(int64_t ms) {
  int64_t until = host::nowNs() + ms * host::kNsPerMs;
  while (host::nowNs() < until) host::waitUntil(until);
}
