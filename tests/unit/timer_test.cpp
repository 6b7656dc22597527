/*
 * Follows the timer from interrupt flag to transmitted frame in an emulated module. The first test
 * sets timer1_interrupt by hand to check how Timer_func counts, the second runs the timer and
 * watches only the flag, and the third joins both. Times are read from the module's clock,
 * host::nowNs().
 */
#include "UserTask.h"
#include "link_fixture.h"
#include "timer.h"

namespace {

class TimerTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ParaConf[PC_TIMER_USE] = 1;
    ParaConf[PC_DST_ADDR] = 0x0002;
    ParaConf[PC_RETRY] = 1;
    imode = 1;  // unanswered timer frames are dropped silently
  }
  static void checkTimerFrame(const Bytes& f) {
    // The size check keeps the indexes below in range. Byte 0 is the length of what follows it, 33
    // of 34, and byte 6 the low byte of the destination set in SetUp.
    ASSERT_EQ(f.size(), 34u);
    EXPECT_EQ(f[0], 33);
    EXPECT_EQ(f[1], 0x61);
    EXPECT_EQ(f[6], 0x02);
    EXPECT_EQ(f[16], 8);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32),
              Bytes(host::config().eui64, host::config().eui64 + 8));
  }
};

// Each pass counts at most one tick, and only a pass that saw one.
TEST_F(TimerTest, TimerFuncCountsPassesWithATickAndSendsAtTheCycle) {
  // With cycle 3, the ticks of passes 1, 2 and 4 make three, so pass 4 sends and counting
  // restarts; passes 5, 7 and 8 send again.
  struct Case {
    const char* name;
    int16u cycle;
    int16u use;
    const char* ticks;  // per pass: 1 an interrupt came, 0 none
    const char* sends;  // per pass: 1 a timer frame went out
  } cases[] = {
      {"cycle 0 acts like 1", 0, 1, "101", "101"},
      {"cycle 1", 1, 1, "1101", "1101"},
      {"cycle 3", 3, 1, "11011011", "00010001"},
      {"timer use off", 1, 0, "11", "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    // SetUp writes PC_TIMER_USE too, so the case's own values must come after it.
    SetUp();
    ParaConf[PC_TIMER_CYCLE] = c.cycle;
    ParaConf[PC_TIMER_USE] = c.use;
    for (size_t pass = 0; c.ticks[pass] != 0; pass++) {
      SCOPED_TRACE(pass);
      if (c.ticks[pass] == '1')
        timer1_interrupt = 1;
      Timer_func();
      EXPECT_EQ(timer1_interrupt, 0u);
      auto sent = host::radioTakeTransmitted();
      ASSERT_EQ(sent.size(), c.sends[pass] == '1' ? 1u : 0u);
      if (!sent.empty())
        checkTimerFrame(sent[0]);
    }
  }
}

TEST_F(TimerTest, TimerOneTicksAboutEveryMillisecondOnceStarted) {
  auto countTicks = [](int64_t ms) {
    int count = 0;
    int64_t until = host::nowNs() + ms * host::kNsPerMs;
    while (host::nowNs() < until) {
      if (timer1_interrupt == 1) {
        count++;
        timer1_interrupt = 0;
      }
      halInternalResetWatchDog();
    }
    return count;
  };
  halInternalInitTimer1();
  EXPECT_EQ(countTicks(20), 0);  // prepared, but stopped
  Start_Timer1(10);
  // 200 counts of 12 MHz / 64: 1.0667 ms per tick.
  int ticks = countTicks(1000);
  // 1000 ms / 1.0667 ms is 937.5 ticks.
  EXPECT_GE(ticks, 936);
  EXPECT_LE(ticks, 938);
  halInternalInitTimer1();  // as after a wake-up: stopped again
  EXPECT_EQ(countTicks(20), 0);
}

TEST_F(TimerTest, IdleLinkSendsTheTimerFrameAboutEverySecond) {
  // 1000 ticks take about 1067 ms: the third frame is due at 3200 ms, inside the 3300 ms window, a
  // fourth only at 4267 ms.
  ParaConf[PC_TIMER_CYCLE] = 1000;
  for (int i = 0; i < 3; i++) host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  halInternalInitTimer1();
  Start_Timer1(10);
  std::vector<int64_t> sentAt;
  int64_t until = host::nowNs() + 3300 * host::kNsPerMs;
  while (host::nowNs() < until) {
    Timer_func();
    halInternalResetWatchDog();
    for (const Bytes& f : host::radioTakeTransmitted()) {
      checkTimerFrame(f);
      sentAt.push_back(host::nowNs() / host::kNsPerMs);
    }
  }
  ASSERT_EQ(sentAt.size(), 3u);
  EXPECT_NEAR(sentAt[0], 1067, 3);
  EXPECT_NEAR(sentAt[1] - sentAt[0], 1067, 6);
  EXPECT_NEAR(sentAt[2] - sentAt[1], 1067, 6);
}

}  // namespace
