/*
 * Runs the whole firmware from power-on and compares its console output, radio settings and flash
 * content. The configuration pin chooses between starting at once and waiting ten seconds for the
 * menu, and injected flash failures show which settings the module ends up with. The expected
 * texts are built from shared pieces, so a change to a default has to be made in the dump string
 * as well. The closing test leaves the start-up path and checks the watchdog limit alone.
 */
#include <string>

#include "FormConfig.h"
#include "chip.h"
#include "fixture.h"
#include "radio.h"

namespace {

const std::string kFlashOk = "\r\nFlashROM Initialize Succeeded!!\r\n\r\n";
// The 50 record words in hex, 16 to a row, so the last row holds two. 000B is channel 11 and 1234
// the PAN.
const std::string kDefaultDump =
    " 000B 1234 0001 0001 00FF 0000 00FF 0000 03E8 0001 0000 0000 0004 0000 0000 0007"
    "\r\n 0000 0001 0000 0003 0000 0000 0020 0000 0000 0000 0000 0000 0000 0000 0000 0000"
    "\r\n 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000"
    "\r\n 0000 0000";
// Must stay below kDefaultDump: constants in one file are initialised from top to bottom, and this
// one copies that text.
const std::string kAutoStart = "\r\nRead FlashROM ParaConf Data.\r\n" + kDefaultDump +
                               "\r\n\r\nKestrelwaves auto start!!\r\n\r\n";

class StartupTest : public ModuleTest {};

TEST_F(StartupTest, PinLowStartsAtOnceWithTheDefaults) {
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  runFirmwareUntil(500);
  EXPECT_EQ(output(), kFlashOk + kAutoStart);
  EXPECT_EQ(ST_RadioGetChannel(), 11);
  EXPECT_EQ(ST_RadioGetPanId(), 0x1234);
  EXPECT_EQ(ST_RadioGetNodeId(), 1);
  EXPECT_EQ(ST_RadioGetPower(), 3);
  EXPECT_EQ(ST_RadioGetPowerMode(), 1);  // boost by default
  EXPECT_TRUE(ST_RadioAddressFilteringEnabled());
  EXPECT_TRUE(ST_RadioAutoAckEnabled());
  EXPECT_TRUE(ST_RadioReceiveCrcEnabled());
  EXPECT_EQ(currSeqNum, 0x01);
  EXPECT_EQ(radioPowerState, ST_RADIO_POWER_MODE_RX_ON);
  // The flash holds the defaults, little-endian.
  EXPECT_EQ(host::flashReadByte(0x0801FF00), 11);
  EXPECT_EQ(host::flashReadByte(0x0801FF02), 0x34);
  EXPECT_EQ(host::flashReadByte(0x0801FF03), 0x12);
}

TEST_F(StartupTest, PinHighWaitsTenSecondsThenStartsAutomatically) {
  // Stops 10 ms short of the limit to show that nothing starts early. The second run begins from a
  // new power-on and passes the limit.
  runFirmwareUntil(9990);
  EXPECT_EQ(output(), kFlashOk + "\r\nSetting menu display = CR (wait for 10 seconds)\r\n");
  powerOn(host::Config{});
  runFirmwareUntil(10200);
  EXPECT_EQ(output(),
            kFlashOk + "\r\nSetting menu display = CR (wait for 10 seconds)\r\n" + kAutoStart);
}

TEST_F(StartupTest, FailingFlashIsReportedAndStartUpGoesOn) {
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  // An earlier record on the page, and an erase that fails: the writes cannot
  // set the bits that are already 0.
  int16u old[PARA_CONF_SIZE] = {};
  // All zeros is the hardest case for flash that can't set bits: writing 0x000B over 0x0000 leaves
  // 0x0000, so the write fails after the erase did, and both status lines appear.
  ASSERT_EQ(halInternalFlashWrite(0x0801FF00, old, PARA_CONF_SIZE), ST_SUCCESS);
  host::flashFailNext(host::FlashOp::Erase, ST_ERR_FLASH_ERASE_FAIL, 4);
  runFirmwareUntil(500);
  std::string out = output();
  const std::string expected =
      "\r\nFlashROM Erase Error!! [status=76]\r\nFlashROM Initialize Error!! [status=75]\r\n"
      "\r\n\r\nRead";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // The page holds what the failed writes left: the AND of old and new.
  EXPECT_NE(out.find(" 0000 0000 0000 0000"), std::string::npos);
  EXPECT_NE(out.find("Kestrelwaves auto start!!"), std::string::npos);
}

TEST_F(StartupTest, ErasedPageFallsBackToSafeSettings) {
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  host::flashFailNext(host::FlashOp::Write, ST_ERR_FLASH_PROG_FAIL, 4);
  runFirmwareUntil(500);
  std::string out = output();
  EXPECT_NE(out.find("FlashROM Initialize Error!! [status=75]"), std::string::npos);
  // The page stays erased, so each word loads as 0xFFFF. As a speed code that is out of range,
  // which selects divisor 208, a real rate of 115384.
  EXPECT_EQ(ParaConf[PC_UART_BPS], 0xFFFF);
  EXPECT_EQ(host::uartBaud(), 24000000u / 208);  // 115200 fallback
  EXPECT_EQ(ParaConf[PC_TIMER_USE], 0xFFFF);
  EXPECT_EQ(ST_RadioGetPowerMode(), 0);  // boost needs exactly 1
}

}  // namespace

namespace {

TEST_F(ModuleTest, WatchdogLeftUnfedResetsTheModule) {
  halInit();
  _enableBasePri();
  int64_t start = host::nowNs();
  // A firmware stuck in a loop that never feeds the watchdog.
  EXPECT_THROW(
      for (;;) { halCommonDelayMicroseconds(1000); }, host::WatchdogReset);
  EXPECT_NEAR((double)(host::nowNs() - start) / host::kNsPerMs, 2000.0, 2.0);
  // Feeding keeps it quiet.
  halInternalResetWatchDog();
  // Runs 3 s, longer than the 2 s limit, so it passes only because of the feeding. Feeds are 1 s
  // apart (i = 0, 1000, 2000), which leaves a second to spare.
  for (int i = 0; i < 3000; i++) {
    halCommonDelayMicroseconds(1000);
    if (i % 1000 == 0)
      halInternalResetWatchDog();
  }
}

}  // namespace
