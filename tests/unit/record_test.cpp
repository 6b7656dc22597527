/*
 * Exercises the parameter record ParaConf from two sides: how its words become live UART and radio
 * settings, and how the record survives in simulated flash. The tests change words by index, call
 * ParaConf_Rebuild or brd_chk, then read the effect back through the radio getters and the host
 * simulation. The last two tests go down to flash bytes, first through the store and load pair,
 * then through the raw write and erase calls with a backing file.
 */
#include <unistd.h>

#include <cstdlib>

#include "FormConfig.h"
#include "chip.h"
#include "fixture.h"
#include "radio.h"
#include "uart.h"

namespace {

class RecordTest : public DefaultRecordTest {};

TEST_F(RecordTest, RebuildAppliesSpeedPowerAndPan) {
  struct Case {
    int16u bps;
    int32u speed;
    int32u divisor;  // of the 24 MHz clock, rounded
  };
  // Codes 1 to 10 select a speed, and 0, 11 and 0xFFFF all end at 115200. The real rate follows
  // the whole divisor: code 3 asks for 14400, 24000000 / 14400 rounds to 1667, and the UART then
  // runs at 14397.
  for (Case c : {Case{1, 4800, 5000},
                 {2, 9600, 2500},
                 {3, 14400, 1667},
                 {4, 19200, 1250},
                 {5, 38400, 625},
                 {6, 57600, 417},
                 {7, 115200, 208},
                 {8, 230400, 104},
                 {9, 460800, 52},
                 {10, 921600, 26},
                 {0, 115200, 208},
                 {11, 115200, 208},
                 {0xFFFF, 115200, 208}}) {
    ParaConf[PC_UART_BPS] = c.bps;
    ParaConf_Rebuild();
    EXPECT_EQ(SerialBrd, c.speed) << c.bps;
    EXPECT_EQ(host::uartBaud(), 24000000u / c.divisor) << c.bps;
  }
  // The word counts downwards from 3, so it holds no sign: 46 gives 3 - 46 = -43, and 0 gives the
  // maximum of 3.
  ParaConf[PC_TX_POWER] = 46;
  ParaConf_Rebuild();
  EXPECT_EQ(ST_RadioGetPower(), -43);
  ParaConf[PC_TX_POWER] = 0;
  ParaConf_Rebuild();
  EXPECT_EQ(ST_RadioGetPower(), 3);

  ParaConf[PC_PAN_ID] = 0x4321;
  ParaConf_Rebuild();
  EXPECT_EQ(ST_RadioGetPanId(), 0x4321);
  // With PC_PAN_USE at 0 the stored 0x4321 is passed over and the radio gets 0xFFFF.
  ParaConf[PC_PAN_USE] = 0;
  ParaConf_Rebuild();
  EXPECT_EQ(ST_RadioGetPanId(), 0xFFFF);
}

TEST_F(RecordTest, RebuildEmptiesTheConsoleRing) {
  host::uartInject("abc");
  runFor(2);
  EXPECT_EQ(rxUsed, 3u);
  ParaConf_Rebuild();
  EXPECT_EQ(rxUsed, 0u);
  EXPECT_EQ(rxHead, 0);
}

TEST_F(RecordTest, BroadcastDestinationForcesOneTransmission) {
  ParaConf[PC_RETRY] = 7;
  brd_chk();
  EXPECT_EQ(ParaConf[PC_RETRY], 7);
  ParaConf[PC_DST_ADDR] = 0xFFFF;
  brd_chk();
  EXPECT_EQ(ParaConf[PC_RETRY], 1);
}

TEST_F(RecordTest, FlashKeepsTheRecordLittleEndianAndReadsItBack) {
  ParaConf[PC_PAN_ID] = 0xBEEF;
  ParaConf[49] = 0x0102;
  StStatus erase, write;
  paraConfFlashStore(&erase, &write);
  EXPECT_EQ(erase, ST_SUCCESS);
  EXPECT_EQ(write, ST_SUCCESS);  // the repeated writes program the same values
  EXPECT_EQ(host::flashReadByte(0x0801FF02), 0xEF);
  EXPECT_EQ(host::flashReadByte(0x0801FF03), 0xBE);
  // Word 49 is the last of 50, two bytes each, so it sits at offset 98 and the record ends before
  // offset 100.
  EXPECT_EQ(host::flashReadByte(0x0801FF00 + 98), 0x02);
  EXPECT_EQ(host::flashReadByte(0x0801FF00 + 100), 0xFF);  // nothing after the record

  formCmd();
  output();
  paraConfFlashLoad();
  EXPECT_EQ(ParaConf[PC_PAN_ID], 0xBEEF);
  EXPECT_EQ(ParaConf[49], 0x0102);
  std::string dump = output();
  EXPECT_EQ(dump.substr(0, 10), " 000B BEEF");
  EXPECT_EQ(dump.substr(dump.size() - 10), " 0000 0102");
}

TEST_F(RecordTest, FlashIsNorAndPersistsInItsFile) {
  char path[] = "/tmp/kw-flash-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);  // a missing file reads as erased flash
  std::string error;
  ASSERT_TRUE(host::flashOpen(path, &error)) << error;
  EXPECT_EQ(host::flashReadByte(0x0801FF00), 0xFF);

  int16u word = 0x00F0;
  EXPECT_EQ(halInternalFlashWrite(0x0801FF00, &word, 1), ST_SUCCESS);
  word = 0x000F;  // would need bits set again
  EXPECT_EQ(halInternalFlashWrite(0x0801FF00, &word, 1), ST_ERR_FLASH_PROG_FAIL);
  // The refused write still clears bits: 0xF0 AND 0x0F leaves 0x00 in the low byte.
  EXPECT_EQ(host::flashReadByte(0x0801FF00), 0x00);

  ASSERT_TRUE(host::flashOpen(path, &error));
  EXPECT_EQ(host::flashReadByte(0x0801FF00), 0x00);
  EXPECT_EQ(halInternalFlashErase(MFB_PAGE_ERASE, 0x0801FF00), ST_SUCCESS);
  EXPECT_EQ(host::flashReadByte(0x0801F800), 0xFF);
  EXPECT_EQ(host::flashReadByte(0x0801FF00), 0xFF);
  unlink(path);
}

}  // namespace
