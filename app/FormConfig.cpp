/*
 * Holds the parameter record in RAM, fills it with defaults, and copies it to and from flash.
 * Loading changes only ParaConf; the radio and the UART keep their old settings until
 * ParaConf_Rebuild applies the record, so auto_start loads first and rebuilds second. formCmd
 * starts from the defaults instead and sets the radio directly, leaving the UART alone.
 */
#include "FormConfig.h"

#include "chip.h"
#include "kw_assert.h"
#include "kw_stdio.h"
#include "uart.h"

int16u ParaConf[PARA_CONF_SIZE];
int32u userFlashAddress = 0x0801FF00u;
int32u SerialBrd = 115200;
boolean activeInNetwork;

// The position is the slot number, so the order must follow ParaSlot. formCmd sets the remaining
// slots, 26 to 49, to zero.
static const int16u kDefaults[26] = {
    11,      // PC_CHANNEL
    0x1234,  // PC_PAN_ID
    1,       // PC_SRC_ADDR
    1,       // PC_HOP_COUNT
    0x00FF,  // PC_DST_ADDR
    0,       // PC_BRD_MODE
    0x00FF,  // PC_COURSE_ADDR
    0,       // PC_TIMER_USE
    1000,    // PC_TIMER_CYCLE
    1,       // PC_TX_BOOST
    0,       // PC_TX_POWER
    0,       // PC_SLEEP_MODE
    4,       // PC_SLEEP_TIME
    0,       // PC_SLEEP_USE
    0,       // PC_TRANSFER_MODE
    7,       // PC_UART_BPS
    0,       // PC_RSSI_OUT
    1,       // PC_PAN_USE
    0,       // PC_SRC_OUT
    3,       // PC_RETRY
    0,       // PC_RESERVED_20
    0,       // PC_RESERVED_21
    0x0020,  // PC_WAKE_MASK_HI
    0,       // PC_WAKE_MASK_LO
    0,       // PC_RSSI_THRESHOLD
    0,       // PC_CRLF_OUT
};

int32u uartSpeedFromIndex(int16u index) {
  static const int32u kSpeeds[11] = {115200, 4800,   9600,   14400,  19200, 38400,
                                     57600,  115200, 230400, 460800, 921600};
  // Entry 0 only keeps the indexes aligned and is not read: index 2 gives 9600, while 0 or 11
  // falls back to 115200.
  return (index >= 1 && index <= 10) ? kSpeeds[index] : 115200;
}

static void spin(void) {
  // volatile makes the compiler keep this otherwise empty loop, which serves as a delay between
  // flash operations.
  for (volatile int count = 0; count < 1000; count = count + 1) {
  }
}

void formCmd(void) {
  for (int i = 0; i < PARA_CONF_SIZE; i++) {
    ParaConf[i] = i < (int)(sizeof kDefaults / sizeof kDefaults[0]) ? kDefaults[i] : 0;
  }
  StStatus status = ST_RadioSetChannel((int8u)ParaConf[PC_CHANNEL]);
  assert(status == ST_SUCCESS);
  ST_RadioSetPower(3);
  ST_RadioSetPanId(ParaConf[PC_PAN_ID]);
  ST_RadioSetNodeId(ParaConf[PC_SRC_ADDR]);
  activeInNetwork = TRUE;
}

void paraConfFlashStore(StStatus* eraseStatus, StStatus* writeStatus) {
  StStatus status = ST_SUCCESS;
  for (int i = 0; i < 4; i++) {
    status = halInternalFlashErase(MFB_PAGE_ERASE, userFlashAddress);
    spin();
  }
  *eraseStatus = status;
  // The writes run even if the erases failed, so a caller has to look at both results.
  for (int i = 0; i < 4; i++) {
    status = halInternalFlashWrite(userFlashAddress, ParaConf, PARA_CONF_SIZE);
    spin();
  }
  *writeStatus = status;
}

void ParaConf_Flash_write(void) {
  StStatus eraseStatus;
  StStatus writeStatus;
  printf("\r\n");
  paraConfFlashStore(&eraseStatus, &writeStatus);
  if (eraseStatus != ST_SUCCESS) {
    printf("FlashROM Erase Error!! [status=%d]\r\n", eraseStatus);
  }
  if (writeStatus == ST_SUCCESS) {
    printf("FlashROM Initialize Succeeded!!\r\n");
  } else {
    printf("FlashROM Initialize Error!! [status=%d]\r\n", writeStatus);
  }
  printf("\r\n");
}

void paraConfDumpEntry(int i) {
  if (i != 0 && i % 16 == 0) {
    printf("\r\n");
  }
  printf(" %04X", ParaConf[i]);
}

static void loadSlot(int i) {
  int32u address = userFlashAddress + 2u * (int32u)i;
  // The low byte comes first: 0x34 at 0x0801FF02 and 0x12 at 0x0801FF03 load 0x1234 into slot 1.
  ParaConf[i] = (int16u)(halFlashReadByte(address) | (halFlashReadByte(address + 1) << 8));
}

void paraConfFlashLoad(void) {
  for (int i = 0; i < PARA_CONF_SIZE; i++) {
    loadSlot(i);
    paraConfDumpEntry(i);
  }
}

void paraConfFlashRead(void) {
  for (int i = 0; i < PARA_CONF_SIZE; i++) {
    loadSlot(i);
  }
}

void auto_start(void) {
  printf("\r\n");
  printf("Read FlashROM ParaConf Data.\r\n");
  paraConfFlashLoad();
  ParaConf_Rebuild();
  printf("\r\n");
  printf("\r\n");
  printf("Kestrelwaves auto start!!\r\n");
  printf("\r\n");
}

void ParaConf_Rebuild(void) {
  ST_RadioSetChannel((int8u)ParaConf[PC_CHANNEL]);
  ST_RadioSetPanId(ParaConf[PC_PAN_ID]);
  if (ParaConf[PC_PAN_USE] == 0) {
    // Replaces the identifier set just above; the record keeps its own value for when PC_PAN_USE
    // is turned on again.
    ST_RadioSetPanId(0xFFFF);
  }
  ST_RadioSetNodeId(ParaConf[PC_SRC_ADDR]);
  // The slot counts steps down from +3: 0 gives 3 and 46 gives -43.
  ST_RadioSetPower((int8s)(3 - (int)ParaConf[PC_TX_POWER]));
  int32u speed = uartSpeedFromIndex(ParaConf[PC_UART_BPS]);
  uartInit(speed, 8, PARITY_NONE, 1);
  SerialBrd = speed;
}

void brd_chk(void) {
  // frameSetDestination requests no acknowledgement for this broadcast address, so the retry count
  // is cut to 1. This changes the record in RAM, and a later flash write would store it.
  if (ParaConf[PC_DST_ADDR] == 0xFFFF) {
    ParaConf[PC_RETRY] = 1;
  }
}
