// The configuration console: the number readers, the interface-mode question
// and the command loop, in message mode (prompts and texts) and in simple mode
// (result codes for a host program).
#include <stdlib.h>
#include <string.h>

#include "console.h"

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "chip.h"
#include "display.h"
#include "kw_stdio.h"
#include "receive.h"
#include "result.h"
#include "transmit.h"
#include "uart.h"

static const char kPleaseInput[] = "Please input!! >";

// One turn of a reader's wait: keep the watchdog fed and let a received frame
// and the transmit queue be served while the operator types.
static int readerTurn(void) {
  halInternalResetWatchDog();
  processRxPacket();
  txTick();
  return getchar();
}

// Reads up to size - 1 characters ended by a carriage return or a line feed,
// or until size characters have come, and converts them. The last cell is
// always cleared, so a full buffer loses its last character.
static int readNumber(char* textEntry, int16u size) {
  memset(textEntry, 0, size);
  int16u i = 0;
  int ch;
  // The end of the line that opened the window or ended the previous answer.
  (void)getchar();
  (void)getchar();
  do {
    ch = readerTurn();
    if (ch >= 0) {
      if (ch == '\r' || ch == '\n') {
        printf("\r\n");
      } else {
        printf("%c", ch);
      }
      textEntry[i] = (char)ch;
      i++;
    }
  } while (ch != '\r' && ch != '\n' && i < size);
  textEntry[size - 1] = 0;
  return atoi(textEntry);
}

int8u getInt8uFromUser(void) {
  char textEntry[4];
  return (int8u)readNumber(textEntry, sizeof textEntry);
}

int16u getInt16uFromUser(void) {
  char textEntry[6];
  return (int16u)readNumber(textEntry, sizeof textEntry);
}

void ifmode(void) {
  for (;;) {
    printf("\r\n");
    printf("Command I/F MODE [0:Message Mode  1:Simple Mode] ?= ");
    int8u answer = getInt8uFromUser();
    if (answer == 0 || answer == 1) {
      imode = answer;
      return;
    }
    imode = 0;
    printf("\r\n");
    printf("Configration Error!! [0 or 1]\r\n");
  }
}

// A command that edits one slot with a number. Both modes share the letter, the
// slot, the reader and the immediate action; they differ in texts and in some
// accepted ranges and fallbacks.
enum : int32s { UNCHANGED = -1 };

typedef struct {
  char key;
  int8u slot;
  boolean wide;  // read with getInt16uFromUser, else getInt8uFromUser
  const char* leadIn;
  const char* prompt;
  const char* errorLine;  // empty where every value is accepted
  int16u messageMin, messageMax;
  int32s messageFallback;
  int16u simpleMin, simpleMax;
  int32s simpleFallback;
} ValueCommand;

static const char kSpeedMenu[] =
    "\r\n1:4800bps\r\n2:9600bps\r\n3:14400bps\r\n4:19200bps\r\n5:38400bps\r\n6:57600bps\r\n"
    "7:115200bps\r\n8:230400bps\r\n9:460800bps\r\n10:921600bps\r\n";

static const char kErr01[] = "Configration Error!! [0 or 1]\r\n";
static const char kErr012[] = "Configration Error!! [0 or 1 or 2]\r\n";

static const ValueCommand kValueCommands[] = {
    {'a', PC_CHANNEL, FALSE, "\r\n\r\n", "CH-NO[11 to 26]= ", "Configration Error!! [11 to 26]\r\n",
     11, 26, UNCHANGED, 11, 26, UNCHANGED},
    {'b', PC_PAN_ID, TRUE, "\r\n\r\n", "PAN-Address NO[1 to 65535]= ", "", 0, 65535, UNCHANGED, 0,
     65535, UNCHANGED},
    {'c', PC_SRC_ADDR, TRUE, "\r\n\r\n", "SRC-Address NO[1 to 65535]= ", "", 0, 65535, UNCHANGED, 0,
     65535, UNCHANGED},
    {'d', PC_HOP_COUNT, TRUE, "\r\n\r\n", "HOP Counter[1 to 255]= ",
     "Configration Error!! [0 to 255]\r\n", 0, 255, 1, 0, 255, UNCHANGED},
    {'e', PC_DST_ADDR, TRUE, "\r\n", "Dst-Address NO[1 to 65535]= ", "", 0, 65535, UNCHANGED, 0,
     65535, UNCHANGED},
    {'f', PC_BRD_MODE, TRUE, "\r\n",
     "Brd-Transfer MODE [0: Not Use'd  1:Maruti Hop mode  2:Course Appointment Mode ]= ", kErr012,
     0, 2, 0, 0, 2, 0},
    {'g', PC_RSSI_THRESHOLD, TRUE, "\r\n",
     "RSSI Recive Threshold [0: ALL Recive   1(-1dBm) to 98(-98dBm) = ",
     "Configration Error!! [0 to 98]\r\n", 0, 98, 0, 0, 98, 0},
    {'h', PC_CRLF_OUT, TRUE, "\r\n", "CR+LR USE?[0: Not Use  1:Use]= ", kErr01, 0, 1, 0, 0, 1, 0},
    {'j', PC_TIMER_CYCLE, TRUE, "\r\n", "Timer Handler Cycle?[1(1ms) to 65535(65.535s)]= ",
     "Configration Error!! [1 to 65535]\r\n", 1, 65534, 100, 1, 255, 100},
    {'k', PC_TIMER_USE, TRUE, "\r\n\r\n", "Timer Handler Function Use [0:Not Use  1:Use]= ", kErr01,
     0, 1, 1, 0, 1, UNCHANGED},
    {'l', PC_SLEEP_MODE, TRUE, "\r\n",
     "Sleep Mode No? [0: Sleep Not Use  1: Timer Wake Up 2: GPIO Wake Up 3:Timer Waku Up & GPIO "
     "Waku Up]= ",
     "Configration Error!! [0 or 1 or 2 or 3]\r\n", 1, 3, 0, 1, 2, 1},
    {'m', PC_SLEEP_TIME, TRUE, "\r\n", "Timer Sleep Value?[0 to 65530(per 250msec)]= ",
     "Configration Error!! [0 to 65530(per 250msec)]\r\n", 0, 65530, 0, 0, 65530, 0},
    {'n', PC_SLEEP_USE, TRUE, "\r\n", "Sleep Mode USE? [0:Not Use  1:Use]= ", kErr01, 0, 1, 0, 0, 1,
     0},
    {'o', PC_UART_BPS, TRUE, kSpeedMenu,
     "UART BPS late set?[1 to 10]= ", "Configration Error!! [1 to 10]\r\n", 1, 10, 7, 1, 10, 7},
    {'p', PC_RSSI_OUT, TRUE, "\r\n",
     "RSSI Value USE?[0: Not Use  1:Use/hex   2:Use/ASCII]= ", kErr012, 0, 2, 0, 0, 2, 0},
    {'q', PC_PAN_USE, TRUE, "\r\n", "PAN-ID USE?[0: Not Use  1:Use]= ", kErr01, 0, 1, 1, 0, 1, 1},
    {'t', PC_RETRY, TRUE, "\r\n", "Ack Retry number of times?[1 to 255]= ",
     "Configration Error!! [1 to 255]\r\n", 1, 255, 3, 0, 254, 3},
    {'u', PC_TX_POWER, TRUE, "\r\n0:+3dbm to 46:-43dbm\r\n", "TX-Power Level? [0 to 46]= ",
     "Configration Error!! [0:+3dbm to 46:-43dbm]\r\n", 0, 46, 0, 0, 46, 0},
    {'v', PC_TX_BOOST, TRUE, "\r\n", "RF PowerMode USE? (+4dbm)[0:Not Use  1:Use]= ", kErr01, 0, 1,
     1, 0, 1, 1},
    {'x', PC_TRANSFER_MODE, TRUE, "\r\n",
     "Transfer MODE?[0: Discharge  1:flag+Discharge  2:Frame]= ", kErr012, 0, 2, 0, 0, 2, 0},
    {'y', PC_SRC_OUT, TRUE, "\r\n",
     "Recive Network Address Output?[0: Not output  1:Output]= ", kErr01, 0, 1, 0, 0, 1, 0},
};

static const ValueCommand* findValueCommand(int ch) {
  for (size_t i = 0; i < sizeof kValueCommands / sizeof kValueCommands[0]; i++) {
    if (kValueCommands[i].key == ch) {
      return &kValueCommands[i];
    }
  }
  return nullptr;
}

// Output already handed to the transmitter must leave at the old speed before
// the port is set to another one.
static void drainTransmitter(void) {
  __write(1, nullptr, 0);
}

// What an accepted value does at once, besides being stored.
static void applyAccepted(char key, int16u value) {
  switch (key) {
    case 'a':
      ST_RadioSetChannel((int8u)value);
      break;
    case 'b':
      if (ParaConf[PC_PAN_USE] == 1) {
        ST_RadioSetPanId(value);
      }
      break;
    case 'c':
      ST_RadioSetNodeId(value);
      break;
    case 'q':
      if (value == 0) {
        ST_RadioSetPanId(0xFFFF);
      }
      break;
    case 'u':
      ST_RadioSetPower((int8s)(3 - (int)value));
      break;
    default:
      break;
  }
}

// The speed change comes after the answer, which still goes out at the old speed.
static void applySpeed(int16u index) {
  int32u speed = uartSpeedFromIndex(index);
  drainTransmitter();
  uartInit(speed, 8, PARITY_NONE, 1);
  SerialBrd = speed;
}

static void runValueCommand(const ValueCommand* cmd) {
  boolean simple = imode != 0;
  if (simple) {
    printf("@>>>");
  } else {
    printf("%s", cmd->leadIn);
    printf("%s", cmd->prompt);
  }
  int16u value = cmd->wide ? getInt16uFromUser() : getInt8uFromUser();
  int16u lowest = simple ? cmd->simpleMin : cmd->messageMin;
  int16u highest = simple ? cmd->simpleMax : cmd->messageMax;
  if (value >= lowest && value <= highest) {
    ParaConf[cmd->slot] = value;
    applyAccepted(cmd->key, value);
    if (simple) {
      res_dsp(RESULT_OK);
    } else if (cmd->key == 'b') {
      printf("PAN ID: 0x%04X\r\n", (unsigned)ST_RadioGetPanId());
      printf("\r\n");
      printf("%s", kPleaseInput);
    } else {
      printf("Configration Succeeded!!\r\n");
      printf("\r\n");
      printf("%s", kPleaseInput);
    }
    if (cmd->key == 'o') {
      applySpeed(value);
    }
    return;
  }
  if (simple) {
    res_dsp(RESULT_REJECTED);
  } else {
    printf("\r\n");
    printf("%s", cmd->errorLine);
    printf("\r\n");
    printf("%s", kPleaseInput);
  }
  int32s fallback = simple ? cmd->simpleFallback : cmd->messageFallback;
  if (fallback != UNCHANGED) {
    ParaConf[cmd->slot] = (int16u)fallback;
  }
  if (cmd->key == 'u') {
    ST_RadioSetPower(3);
  }
}

// r: the record back from the parameter page, applied to the radio and the UART.
static void readCommand(void) {
  if (imode != 0) {
    printf("@>>>");
    paraConfFlashRead();
    drainTransmitter();
    ParaConf_Rebuild();
    res_dsp(RESULT_OK);
    return;
  }
  printf("\r\n");
  printf("Read FlashROM ParaConf Data.\r\n");
  paraConfFlashLoad();
  drainTransmitter();
  ParaConf_Rebuild();
  printf("\r\n");
  printf("%s", kPleaseInput);
}

// w: the record onto the parameter page.
static void writeCommand(void) {
  StStatus eraseStatus;
  StStatus writeStatus;
  if (imode != 0) {
    printf("@>>>");
    paraConfFlashStore(&eraseStatus, &writeStatus);
    if (eraseStatus != ST_SUCCESS) {
      res_dsp(RESULT_ERASE_FAILED);
    }
    res_dsp(writeStatus == ST_SUCCESS ? RESULT_OK : RESULT_WRITE_FAILED);
    return;
  }
  printf("\r\n");
  printf("Write FlashROM ParaConf Data.\r\n");
  printf("ParaConf Data -> \r\n");
  for (int i = 0; i < PARA_CONF_SIZE; i++) {
    paraConfDumpEntry(i);
  }
  printf("\r\n");
  paraConfFlashStore(&eraseStatus, &writeStatus);
  if (eraseStatus != ST_SUCCESS) {
    printf("FlashROM Erase Error!! [status=%d]\r\n", (int)eraseStatus);
  }
  if (writeStatus == ST_SUCCESS) {
    printf("FlashROM Write Succeeded!!\r\n");
  } else {
    printf("FlashROM Write Error!! [status=%d]\r\n", (int)writeStatus);
  }
  printf("\r\n");
  printf("%s", kPleaseInput);
}

// s: the end of the dialogue.
static void startCommand(void) {
  if (imode != 0) {
    res_dsp(RESULT_OK);
  } else {
    printf("\r\n");
    printf("configration end\r\n");
    printf("System Start!!\r\n");
    printf("\r\n");
  }
  // The record is applied next, possibly at another speed.
  drainTransmitter();
}

void formConfig(void) {
  if (imode == 0) {
    printf("\r\n> ");
  }
  SimpleHelpD();
  for (;;) {
    int ch = getchar();
    halInternalResetWatchDog();
    const ValueCommand* cmd = findValueCommand(ch);
    if (cmd != nullptr) {
      runValueCommand(cmd);
    } else if (ch == 'r') {
      readCommand();
    } else if (ch == 'w') {
      writeCommand();
    } else if (ch == 's') {
      startCommand();
      return;
    } else if (ch == '?') {
      if (imode != 0) {
        printf("@>>>");
      } else {
        stateDisplay();
      }
    }
    if (ch == '\r' || ch == '\n' || ch == 'y') {
      SimpleHelpD();
    }
  }
}
