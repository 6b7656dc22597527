/*
 * Drives sleep_chk through its wake sources: timer, pin, both, or neither. The fixture brings up
 * UART and radio by hand, and each test then sets the sleep words, schedules outside events on the
 * simulated clock and measures how long the call blocks. After a wake the tests look at what must
 * be kept, such as baud rate, channel and timer, and at what must be dropped, namely pending
 * input.
 */
#include "FormConfig.h"
#include "chip.h"
#include "fixture.h"
#include "kestrelwaves.h"
#include "UserTask.h"
#include "radio.h"
#include "timer.h"
#include "uart.h"

namespace {

const char kWake[] = "\r\n Wake UP!\r\n";

class SleepTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    _enableBasePri();
    formCmd();
    // The record's defaults are restored first, so this word has to be set after formCmd and
    // before the rebuild.
    ParaConf[PC_UART_BPS] = 2;  // 9600: the wake-up must keep it
    ParaConf_Rebuild();
    ST_RadioInit(ST_RADIO_POWER_MODE_OFF);
    ST_RadioWake();
    radioPowerState = ST_RADIO_POWER_MODE_RX_ON;
    ParaConf[PC_SLEEP_USE] = 1;
    output();
  }
  double sleepMs() {
    int64_t start = host::nowNs();
    sleep_chk();
    return (double)(host::nowNs() - start) / host::kNsPerMs;
  }
};

TEST_F(SleepTest, NoSleepUnlessSwitchedOnExactly) {
  ParaConf[PC_SLEEP_MODE] = 1;
  // Only the value 1 enables sleeping; 2 counts as off, just like 0.
  for (int16u use : {0, 2}) {
    ParaConf[PC_SLEEP_USE] = use;
    EXPECT_LT(sleepMs(), 1.0);
  }
  EXPECT_EQ(output(), "");
}

TEST_F(SleepTest, TimerWakeAnnouncesEachWakeAtTheKeptSpeed) {
  ParaConf[PC_SLEEP_MODE] = 1;
  // The time is in quarter seconds: 4 means 1000 ms.
  ParaConf[PC_SLEEP_TIME] = 4;
  for (int i = 0; i < 2; i++) {
    EXPECT_NEAR(sleepMs(), 1000.0, 15.0);
    EXPECT_EQ(output(), kWake);
    EXPECT_EQ(host::uartBaud(), 24000000u / 2500);
    EXPECT_EQ(ST_RadioGetChannel(), 11);  // the radio comes back with its settings
  }
}

TEST_F(SleepTest, PinWakeIsEarlyAndTheNextSleepStartsAfresh) {
  ParaConf[PC_SLEEP_MODE] = 3;
  ParaConf[PC_SLEEP_TIME] = 8;  // 2 s
  // Events must be scheduled before sleepMs, which returns only after the wake. The pin falls
  // after two of eight quarters, leaving 6; the second sleep must last the full 2000 ms, not the
  // remaining 1500.
  host::scheduleAt(host::nowNs() + 500 * host::kNsPerMs, [] { host::gpioDrive(21, false); });
  EXPECT_NEAR(sleepMs(), 500.0, 15.0);
  EXPECT_EQ(wakeTimer, 6u);  // the time left, in quarter seconds
  EXPECT_EQ(output(), kWake);
  EXPECT_NEAR(sleepMs(), 2000.0, 15.0);
}

TEST_F(SleepTest, PinOnlyWakeIgnoresTimeAndOtherPins) {
  ParaConf[PC_SLEEP_MODE] = 2;
  // Pin 5 falls first, at 3 s, and must not end the sleep; pin 21 does so at 7 s.
  host::scheduleAt(host::nowNs() + 3000 * host::kNsPerMs, [] { host::gpioDrive(5, false); });
  host::scheduleAt(host::nowNs() + 7000 * host::kNsPerMs, [] { host::gpioDrive(21, false); });
  EXPECT_NEAR(sleepMs(), 7000.0, 15.0);
  EXPECT_EQ(output(), kWake);
}

TEST_F(SleepTest, SleepWithoutSourcesEndsWhenTheHostAsks) {
  ParaConf[PC_SLEEP_MODE] = 0;  // right after reset: no timer, no pins
  host::scheduleAt(host::nowNs() + 60000 * host::kNsPerMs, [] { host::requestWake(); });
  EXPECT_NEAR(sleepMs(), 60000.0, 15.0);
  EXPECT_EQ(output(), kWake);
}

TEST_F(SleepTest, TimerHandlerKeepsRunningAfterAWake) {
  ParaConf[PC_SLEEP_MODE] = 1;
  ParaConf[PC_TIMER_USE] = 1;
  Start_Timer1(10);
  sleepMs();
  // Cleared after the wake, so that only ticks from the awake period count.
  timer1_interrupt = 0;
  runFor(5);
  EXPECT_EQ(timer1_interrupt, 1u);
  ParaConf[PC_TIMER_USE] = 0;
  sleepMs();
  timer1_interrupt = 0;
  runFor(5);
  EXPECT_EQ(timer1_interrupt, 0u);
}

TEST_F(SleepTest, InputDuringSleepIsLostAndTheRingStartsEmpty) {
  ParaConf[PC_SLEEP_MODE] = 1;
  host::uartInject("abc");
  runFor(1);
  host::scheduleAt(host::nowNs() + 100 * host::kNsPerMs, [] { host::uartInject("zz"); });
  sleepMs();
  EXPECT_EQ(uartInPtr, 0u);
  EXPECT_EQ(rxRdptr, 0);
  EXPECT_EQ(rxHead, 0);
}

}  // namespace
