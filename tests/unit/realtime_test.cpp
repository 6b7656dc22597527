// The platform in real time on a host that wakes the process late or stops
// it: the line keeps its rate, and a stall is no firmware time for the watchdog.
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "fixture.h"
#include "models.h"
#include "uart.h"

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Stamps every byte the module sends with the host time it reached the host.
class StampingBackend : public host::UartBackend {
 public:
  explicit StampingBackend(std::vector<int64_t>* stamps) : stamps_(stamps) {}
  size_t read(uint8_t*, size_t) override { return 0; }
  void write(const uint8_t*, size_t size) override {
    stamps_->insert(stamps_->end(), size, monotonicNs());
  }

 private:
  std::vector<int64_t>* stamps_;
};

class RealTimeTest : public ModuleTest {
 protected:
  void SetUp() override {
    host::Config c;
    c.clock = host::ClockMode::Real;
    std::string ignored;
    host::flashOpen("", &ignored);
    host::powerOn(c);
    resetFirmwareState();
  }
  void TearDown() override { host::uartSetBackend(nullptr); }
};

// 2,000 bytes at 115200 bit/s leave at the line's byte time, however late
// the host wakes the process between them. What the host shows is the
// schedule plus the lateness of each wake-up: the earliest byte of each half
// of the stream shows the schedule, and a gap in which the process did not
// run at all (the longest seen) is all that can hide a drift.
TEST_F(RealTimeTest, UartByteTimeHoldsOverALongPrint) {
  std::vector<int64_t> stamps;
  host::uartSetBackend(std::make_unique<StampingBackend>(&stamps));
  uartInit(115200, 8, PARITY_NONE, 1);
  const int kBytes = 2000;
  const int64_t kByteNs = 10 * 208 * 1000 / 24;  // ten bits of 208 cycles at 24 MHz
  std::string text(kBytes, 'u');
  int64_t begun = monotonicNs();
  __write(1, (const unsigned char*)text.data(), text.size());
  __write(1, nullptr, 0);
  ASSERT_EQ(stamps.size(), (size_t)kBytes);

  auto earliestPhase = [&](int from, int to) {
    int64_t best = INT64_MAX;
    for (int i = from; i < to; i++) best = std::min(best, stamps[i] - i * kByteNs);
    return best;
  };
  int64_t drift = earliestPhase(kBytes / 2, kBytes) - earliestPhase(0, kBytes / 2);
  int64_t longestGap = 0;
  for (int i = 1; i < kBytes; i++) longestGap = std::max(longestGap, stamps[i] - stamps[i - 1]);
  int64_t tolerance = kBytes * kByteNs / 100 + std::max<int64_t>(0, longestGap - kByteNs);
  EXPECT_LE(drift, tolerance) << "longest gap " << longestGap << " ns";
  EXPECT_GE(drift, -kBytes * kByteNs / 100);
  // Never ahead of the line.
  for (int i = 0; i < kBytes; i++) ASSERT_GE(stamps[i], begun + (i + 1) * kByteNs) << i;
}

// The process held off the CPU for longer than the watchdog period: no reset,
// one line on stderr; a firmware that then stops feeding still resets, two
// seconds of its own time after its last feed.
TEST_F(RealTimeTest, HostStallIsNoWatchdogTime) {
  halInit();
  halInternalResetWatchDog();
  int64_t fed = monotonicNs();
  testing::internal::CaptureStderr();
  timespec stall{2, 300 * 1000 * 1000};
  nanosleep(&stall, nullptr);
  ASSERT_NO_THROW(host::interruptPoint());
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("kestrelwaves: node 1: the host did not run the module for 2."),
            std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_GE(host::hostStalledNs(), 2300 * host::kNsPerMs);

  EXPECT_THROW(
      for (;;) { halCommonDelayMicroseconds(1000); }, host::WatchdogReset);
  int64_t ran = monotonicNs() - fed - host::hostStalledNs();
  EXPECT_GE(ran, 2000 * host::kNsPerMs);
}

}  // namespace
