// The console's fixed displays: the help display and, in message mode, the
// state display of the present settings.
#include "display.h"

#include "KestrelwavesDef.h"
#include "kw_stdio.h"
#include "radio.h"
#include "result.h"

// These two lines are macros so that sizeof in the assertions below sees the string literals
// themselves; through the kBanner pointers it would give only the size of a pointer.
#define NOTICE_LINE "*   Copyright (c) 2026 Kestrelwaves developers                           *\r\n"
#define BANNER_EDGE "**************************************************************************\r\n"

// The count of 8 is repeated in printBanner's loop, so a line added or removed here has to be
// matched there.
static const char* const kBanner[8] = {
    BANNER_EDGE,
    "* Kestrelwaves Command List                                              *\r\n",
    NOTICE_LINE,
    "*   EM357 CortexM3                                                       *\r\n",
    "*   Version 5.2.0_em357                                                  *\r\n",
    "*   Standard-start Version(Automatic start after 10 seconds)             *\r\n",
    "*   (CR + LF within 10 seconds during configuration)                     *\r\n",
    BANNER_EDGE,
};

// Every banner line is 74 visible characters and a line end.
static_assert(sizeof(BANNER_EDGE) == 74 + 3, "banner edge");
// The 3 added to 74 covers the carriage return, the line feed and the terminating zero, which
// sizeof counts too.
static_assert(sizeof(NOTICE_LINE) == 74 + 3, "owner's notice line");

// Display text only: the ranges that are really accepted come from the console's command table, so
// a change there does not show up here. An entry is one output line, not one command; the sleep
// mode and the UART speed, for example, take more than one.
static const char* const kCommandList[] = {
    "[a] : Channel No Set             [11 - 26    ]\r\n",
    "[b] : PAN Address Set            [1  - 65534 ]\r\n",
    "[c] : SRC-Address Set            [1  - 65534 ]\r\n",
    "[d] : HOP Counter Set            [1  - 255   ]\r\n",
    "[e] : DST-Address Set            [1  - 65535 ]\r\n",
    "[f] : BROARD Transfer Mode       [0 or 1 or 2]\r\n",
    "[g] : Recive RSSI Threshold      [0:non\t     1(-1dBm) to 98(-98dBm)]\r\n",
    "[h] : CR+LF output USE Set       [0:Not USe  1:Use]\r\n",
    "[j] : Timer Handler Cycle Set    [1(1ms) to 65535(65.535s)]\r\n",
    "[k] : Timer Handler Use          [0:Not Use         1:Use]\r\n",
    "[l] : Sleep Mode Set             [0: Sleep Not Use  1: Timer Wake Up\r\n",
    "                                  2: GPIO Wake Up]\r\n",
    "[m] : Sleep Time Set             [0  - 65530(per 250msec)]\r\n",
    "[n] : Sleep Mode Used Set        [0:Not Use         1:Use]\r\n",
    "[o] : Uart BPS Value Set         [1 to 10]\r\n",
    "       1:4800   2:9600    3:14400   4:19200  5:38400 6:57600 7:115200 8:230400\r\n",
    "       9:460800 10:921600]\r\n",
    "[p] : RSSI Value set             [0: Not Use        1:Use]\r\n",
    "[q] : PAN Address Invalidity     [0: Not Use        1:Use]\r\n",
    "[r] : Configuration Data FlashROM Read\r\n",
    "[t] : Re-try Count Set           [1  - 255   ]\r\n",
    "[u] : RF TX-Power Value Set      [0:+3dbm to 46:-43dbm]\r\n",
    "[v] : RF TX-Boost(+4dbm) Set     [0:Not Use         1:Use]\r\n",
    "[w] : Configuration Data FlashROM Write\r\n",
    "[x] : Data Transfer Mode         [0: Discharge      1:flag+Discharge 2:Frame]\r\n",
    "[y] : Trans of SRC-Address Out   [0: Not output     1:Output]\r\n",
};

static void printBanner(void) {
  for (int i = 0; i < 8; i++) {
    printf("%s", kBanner[i]);
  }
}

// In simple mode a host program reads the output, so two short marks without line ends replace the
// whole list. The console calls this on entry and again after a line end or the y command.
void SimpleHelpD(void) {
  if (imode != 0) {
    printf("@STA");
    printf("@>>>");
    return;
  }
  printf("\r\n");
  printBanner();
  // The count is taken from the array, so new list lines are printed without touching this loop.
  for (size_t i = 0; i < sizeof kCommandList / sizeof kCommandList[0]; i++) {
    printf("%s", kCommandList[i]);
  }
  printf("\r\n");
  printf("[s] : System Start\r\n");
  printf("[?] : State indication\r\n");
  printf("Help : Return\r\n");
  printf("\r\n");
  printf("Please input!! >");
}

// Mixes two sources: channel, PAN identifier and short address are read from the radio, the other
// settings from ParaConf. The two can differ: with PC_PAN_USE at 0, ParaConf_Rebuild gives the
// radio 0xFFFF, and this display shows 65535(0xFFFF) although the record still holds its own
// identifier.
void stateDisplay(void) {
  int16u panId = ST_RadioGetPanId();
  int16u nodeId = ST_RadioGetNodeId();
  int16u dst = ParaConf[PC_DST_ADDR];
  // The slot holds steps below +3 dBm, so 0 becomes 3 and 46 becomes -43, which is why the result
  // has to be signed.
  int8s userTxPower = (int8s)(3 - (ParaConf[PC_TX_POWER] & 0xFF));
  // Boost adds 4 dB to the displayed figure only: level 0 shows 7 dBm and level 46 shows -39 dBm.
  // The radio is not touched here.
  if (ParaConf[PC_TX_BOOST] == 1) {
    userTxPower = (int8s)(userTxPower + 4);
  }

  printf("\r\n");
  printBanner();
  printf("[a]CH-No(DEC)                 : %d\r\n", (int)ST_RadioGetChannel());
  printf("[b]PAN ID                     : %d(0x%04X)\r\n", (int)panId, (unsigned)panId);
  printf("[c]SRC-Address                : %d(0x%04X)\r\n", (int)nodeId, (unsigned)nodeId);
  printf("[d]HOP CounterValue           : %d\r\n", (int)ParaConf[PC_HOP_COUNT]);
  printf("[e]DST-address                : %d(0x%04X)\r\n", (int)dst, (unsigned)dst);
  // The default branch takes RELAY_NONE and also any value outside the enumeration, which a record
  // loaded from flash could contain because loading checks no ranges.
  switch (ParaConf[PC_BRD_MODE]) {
    case RELAY_MULTI_HOP:
      printf("[f]Bload Send Use             : Maruti Hop\r\n");
      break;
    case RELAY_COURSE:
      printf("[f]Bload Send Use             : Apoint Hop\r\n");
      break;
    default:
      printf("[f]Bload Send Use             : Not Use\r\n");
      break;
  }
  // The threshold is stored as a positive magnitude and the minus sign is part of the text: 60
  // prints as -60dBm. Zero has its own branch so that it does not print as -0dBm.
  if (ParaConf[PC_RSSI_THRESHOLD] == 0) {
    printf("[g]RSSI Recived Threshold     : %ddBm\r\n", (int)ParaConf[PC_RSSI_THRESHOLD]);
  } else {
    printf("[g]RSSI Recived Threshold     : -%ddBm\r\n", (int)ParaConf[PC_RSSI_THRESHOLD]);
  }
  if (ParaConf[PC_CRLF_OUT] == 0) {
    printf("[h]CR+LF output               : No Output\r\n");
  } else {
    printf("[h]CR+LF output               : Output\r\n");
  }
  printf("[j]Timet Handlet Cycle        : %d*100ms\r\n", (int)ParaConf[PC_TIMER_CYCLE]);
  printf("[k]Timer Handler Use          : %d\r\n", (int)ParaConf[PC_TIMER_USE]);
  switch (ParaConf[PC_SLEEP_MODE]) {
    case SLEEP_NONE:
      printf("[l]SleepMode                  : Sleep Mode Not Use\r\n");
      break;
    case SLEEP_TIMER:
      printf("[l]SleepMode                  : Timer Wake Up\r\n");
      break;
    case SLEEP_GPIO:
      printf("[l]SleepMode                  : GPIO Wake Up\r\n");
      break;
    default:
      printf("[l]SleepMode                  : Sleep Mode Not Use\n");
      break;
  }
  switch (ParaConf[PC_SLEEP_USE]) {
    case 0:
      printf("[n]SleepMode USE              : Not Use\r\n");
      break;
    case 1:
      printf("[n]SleepMode USE              : Use\r\n");
      break;
    default:
      printf("[n]SleepMode USE            : Not Use\r\n");
      break;
  }
  // This is the menu index, not a speed; the legend printed next translates it, so the default 7
  // reads as 115200.
  printf("[o]UART bps                   : %d\r\n", (int)ParaConf[PC_UART_BPS]);
  printf(" 1:4800 2:9600 3:14400 4:19200 5:38400 6:57600 7:115200 8:230400 9:460800 10:921600\r\n");
  printf("[p]RSSI Val output            : %d\r\n", (int)ParaConf[PC_RSSI_OUT]);
  printf("[q]PAN-ID USE                 : %d\r\n", (int)ParaConf[PC_PAN_USE]);
  // The slot counts units of 250 ms: the default 4 shows 1000, and the console's maximum of 65530
  // shows 16382500. That product needs more than 16 bits but still fits the int that %d expects.
  printf("[m]SleepTimerValue            : %d (ms)\r\n",
         (int)((int32u)ParaConf[PC_SLEEP_TIME] * 250u));
  printf("[t]Retry-Conter Val           : %d\r\n", (int)ParaConf[PC_RETRY]);
  printf("[u]RF Tx-Power                : %d dBm\r\n", (int)userTxPower);
  printf("[v]RF Tx-PowerMode            : %d\r\n", (int)ParaConf[PC_TX_BOOST]);
  // The default branch covers TRANSFER_DISCHARGE and every value above TRANSFER_FRAME, in line
  // with how those values work.
  switch (ParaConf[PC_TRANSFER_MODE]) {
    case TRANSFER_FLAG_DISCHARGE:
      printf("[x]Transfer Mode              : Flag+Discharge\r\n");
      break;
    case TRANSFER_FRAME:
      printf("[x]Transfer Mode              : Frame\r\n");
      break;
    default:
      printf("[x]Transfer Mode              : Discharge\r\n");
      break;
  }
  printf("\r\n");
  // Ends without a line break, so the operator's next key is echoed or answered right behind the
  // prompt.
  printf("Please input!! >");
}
