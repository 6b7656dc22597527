/*
 * Brings up the chip and the radio, offers the configuration window when its pin is high, then
 * repeats passes of receive, send and idle work for good. ParaConf picks the passes, the timer and
 * the sleep, so the settings must be in place before the loop starts. radioPowerState links
 * start-up and sleep: it is off for the first radio initialisation and receive-on from then on,
 * and appSleep hands it back to the radio after each wake.
 */
#include "main_loop.h"

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "UserTask.h"
#include "chip.h"
#include "console.h"
#include "kw_assert.h"
#include "kw_stdio.h"
#include "pins.h"
#include "receive.h"
#include "regs.h"
#include "senders.h"
#include "timer.h"
#include "uart.h"

int8u currSeqNum;
RadioPowerMode radioPowerState = ST_RADIO_POWER_MODE_OFF;
int32u wakeTimer;
int32u wakeGpio;

// The configuration window: the prompt announces ten seconds.
static const int32u kWindowMs = 10000;

void Delay(unsigned int tmval) {
  int32u start = halCommonGetInt32uMillisecondTick();
  // The unsigned difference stays right when the tick wraps. Nothing in here resets the watchdog,
  // so keep waits short.
  while ((int32u)(halCommonGetInt32uMillisecondTick() - start) < tmval) {
  }
}

void Custom_Config(void) {
  formConfig();
  ParaConf_Rebuild();
  brd_chk();
}

extern "C" void ST_RadioMacTimerCompareIsrCallback(void) {}

static void clearRxPinEdgeInterrupt(void) {
  // The source flag goes first: while set, it could pend the interrupt again after the pending bit
  // is cleared.
  regWrite(REG_INT_GPIOFLAG, INT_IRQDFLAG);
  regWrite(REG_INT_PENDCLR, INT_IRQD);
}

static void RXEN_ON(void) {
  regWrite(REG_GPIO_PAOUT, regRead(REG_GPIO_PAOUT) | pinBit(PIN_RXEN));
}

void sleep_chk(void) {
  if (ParaConf[PC_SLEEP_USE] == 1) {
    appSleep();
  }
}

void appSleep(void) {
  halCommonDelayMicroseconds(200);
  // High word 0x0001 and low word 0x0200 give the mask 0x00010200.
  int32u wakeMask = ((int32u)ParaConf[PC_WAKE_MASK_HI] << 16) | ParaConf[PC_WAKE_MASK_LO];
  switch (ParaConf[PC_SLEEP_MODE]) {
    case SLEEP_TIMER:
      wakeTimer = ParaConf[PC_SLEEP_TIME];
      wakeGpio = 0;
      break;
    case SLEEP_GPIO:
      wakeTimer = 0;
      wakeGpio = wakeMask;
      break;
    case SLEEP_TIMER_GPIO:
      wakeTimer = ParaConf[PC_SLEEP_TIME];
      wakeGpio = wakeMask;
      break;
    // Another mode sleeps with whatever wakeTimer and wakeGpio already hold.
    default:
      break;
  }
  ST_RadioSleep();
  // Interrupts stay masked until the timer and UART are set up again, so no handler meets them
  // half restored.
  int32u level = _disableBasePri();
  halSleepForQsWithOptions(&wakeTimer, wakeGpio);
  halPowerUp();
  // Power-up leaves timer 1 stopped; a timer handler in use keeps running.
  if (ParaConf[PC_TIMER_USE] == 1) {
    Start_Timer1(10);
  }
  // The ring starts empty again.
  uartInit(SerialBrd, 8, PARITY_NONE, 1);
  printf("\r\n Wake UP!\r\n");
  _writeBasePri(level);
  halCommonDelayMicroseconds(200);
  StStatus status = ST_RadioInit(radioPowerState);
  assert(status == ST_SUCCESS);
}

static void mainLoopPass(void) {
  if (ParaConf[PC_TIMER_USE] == 1) {
    Timer_func();
  }
  halInternalResetWatchDog();
  switch (ParaConf[PC_TRANSFER_MODE]) {
    case TRANSFER_FLAG_DISCHARGE:
      processRxPacketF();
      SendPKT2F();
      idle_lpF();
      break;
    case TRANSFER_FRAME:
      processRxPacketF();
      SendPKT2FP();
      idle_lpFP();
      break;
    default:
      processRxPacket();
      SendPKT2();
      idle_lp();
      break;
  }
  sleep_chk();
  if (ParaConf[PC_SLEEP_USE] == 1) {
    temperatureSensor_Init();
  }
  // Serial bytes set the edge flag during a pass, and no handler clears it.
  clearRxPinEdgeInterrupt();
}

int main(void) {
  int32u seed;
  StStatus status;

  halInit();
  uartInit(115200, 8, PARITY_NONE, 1);
  halGpioConfig(PIN_RXEN, GPIOCFG_OUT);
  RXEN_ON();
  halGpioConfig(PIN_TX_ACTIVE, GPIOCFG_OUT_ALT);

  // Receive-pin edge interrupt: a wake source, never serviced.
  regWrite(REG_GPIO_IRQDSEL, PIN_UART_RXD);
  regWrite(REG_GPIO_INTCFGD, GPIOINTMOD_BOTH_EDGES << GPIOINTMOD_BIT);
  clearRxPinEdgeInterrupt();

  _enableBasePri();

  int16u randomWords[2];
  ST_RadioGetRandomNumbers(randomWords, 2);
  // Words 0x1234 and 0xABCD give the seed 0xABCD1234.
  seed = (int32u)randomWords[0] | ((int32u)randomWords[1] << 16);
  halCommonSeedRandom(seed);

  ST_RadioEnableOverflowNotification(TRUE);
  status = ST_RadioInit(radioPowerState);
  assert(status == ST_SUCCESS);
  halInternalResetWatchDog();
  halInitButton();
  temperatureSensor_Init();

  formCmd();
  ParaConf_Flash_write();
  Delay(100);

  if (regRead(REG_GPIO_PAIN) & pinBit(PIN_CONFIG_ENABLE)) {
    printf("\r\n");
    printf("Setting menu display = CR (wait for 10 seconds)\r\n");
    // Any byte opens the console; it stays in the ring for the console's reader.
    int32u start = halCommonGetInt32uMillisecondTick();
    for (;;) {
      // A nonzero count means that a byte is waiting in the ring.
      if (uartInPtr != 0) {
        ifmode();
        Custom_Config();
        break;
      }
      halInternalResetWatchDog();
      if ((int32u)(halCommonGetInt32uMillisecondTick() - start) >= kWindowMs) {
        auto_start();
        break;
      }
    }
  } else {
    auto_start();
  }

  int16u nodeId = ST_RadioGetNodeId();
  // Folds both address bytes into the first sequence number: node 0x1234 starts at 0x26.
  currSeqNum = (int8u)((nodeId & 0xFF) ^ (nodeId >> 8));

  ST_RadioEnableAddressFiltering(TRUE);
  ST_RadioEnableAutoAck(TRUE);
  ST_RadioEnableReceiveCrc(TRUE);

  // Drops what was typed during configuration, which would otherwise be sent as data. It precedes
  // SendPKT2FT_init, whose Frame-mode reset uses another fill byte and length.
  uartRingReset(0, RX_QUEUE_SIZE);

  SendPKT2FT_init();
  ST_RadioSetPowerMode(ParaConf[PC_TX_BOOST] == 1 ? 1 : 0);
  ST_RadioWake();
  radioPowerState = ST_RADIO_POWER_MODE_RX_ON;

  if (ParaConf[PC_TIMER_USE] == 1) {
    Start_Timer1(10);
    timer1_counter = 0;
  }

  for (;;) {
    mainLoopPass();
  }
}
