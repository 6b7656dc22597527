// The chip's CPU time in virtual time: calibration against the Cortex-M3
// build, and the main loop's share of the CPU under a line-rate UART stream.
#include <string>

#include "cpu_cost.h"
#include "display.h"
#include "link_fixture.h"
#include "senders.h"

namespace {

class CpuCostTest : public LinkTest {
 public:
  // Other builds (sanitizers, no optimisation) run other blocks.
  static bool calibrated() {
#ifdef KW_CPU_COST_CALIBRATED
    return true;
#else
    return false;
#endif
  }
  void fillRing(int count) {
    for (int i = 0; i < count; i++) rxQ[i] = (int8u)('a' + i % 26);
    rxHead = (int16u)count;
    rxUsed = (int32u)count;
    uartInPtr = (int32u)count;
    rxRdptr = 0;
    rxQueMaxSize = RX_QUEUE_SIZE;
  }
};

// The Cortex-M3 build's cycles for the same work, counted by
// bench/cpu_calibration/cycles.py from an instruction trace of the target
// objects. The host charges per basic block and per platform entry, and the
// C library's memcpy and memset by the chip library's word loops; the host
// also runs the transmitter's wait loop that the calibration image skips.
TEST_F(CpuCostTest, ChargesTheCyclesOfTheTargetBuild) {
  if (!calibrated())
    GTEST_SKIP() << "the cost per block is fitted to the optimised build";
  struct Case {
    const char* name;
    void (*prepare)(CpuCostTest*);
    void (*run)();
    uint64_t targetCycles;
  } cases[] = {
      {"ring copy of 100 bytes", [](CpuCostTest* t) { t->fillRing(200); },
       [] {
         static int8u payload[128];
         UartDataGetToPayload(payload, 100);
       },
       161},
      {"Discharge send pass of 100 bytes",
       [](CpuCostTest* t) {
         t->fillRing(100);
         imode = 1;
         txPacketDroppedNotifcation = 1;  // the wait for the outcome ends at once
       },
       [] { SendPKT2(); }, 895},
      {"console help display", [](CpuCostTest*) { imode = 0; }, [] { SimpleHelpD(); }, 269038},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(this);
    host::CpuCount before = host::cpuCount();
    c.run();
    host::CpuCount after = host::cpuCount();
    double ratio = (double)(after.cycles - before.cycles) / (double)c.targetCycles;
    SCOPED_TRACE(testing::Message()
                 << after.blocks - before.blocks << " blocks, " << after.calls - before.calls
                 << " platform entries, " << after.cycles - before.cycles << " cycles");
    EXPECT_GT(ratio, 0.9);
    EXPECT_LT(ratio, 1.1);
  }
}

// The chip library's word loops, against the same trace (its call site's few
// instructions included there).
TEST_F(CpuCostTest, ChargesTheChipLibrarysCopyAndFill) {
  EXPECT_NEAR((double)host::chipMemcpyCycles(100, false), 97, 9.7);
  EXPECT_NEAR((double)host::chipMemsetCycles(128, 0), 124, 12.4);
  // Every byte more costs about 0.6 cycles, not the twenty of a byte loop.
  EXPECT_LT(host::chipMemcpyCycles(3072, true) - host::chipMemcpyCycles(1024, true), 2048 * 7 / 10);
}

TEST_F(CpuCostTest, RealTimeChargesNothing) {
  host::Config c;
  c.clock = host::ClockMode::Real;
  host::powerOn(c);
  fillRing(200);
  static int8u payload[128];
  host::CpuCount before = host::cpuCount();
  UartDataGetToPayload(payload, 100);
  host::CpuCount after = host::cpuCount();
  EXPECT_GT(after.blocks - before.blocks, 0u);
  EXPECT_EQ(after.cycles, 0u);
}

// 100 bytes every 9 ms at 115200 bit/s keep the UART interrupt in its
// linger loop to the next tick nearly all the time; the main loop only has
// the gaps until the next byte, as on the chip, and sends the stream while
// it flows, not after it.
TEST_F(CpuCostTest, LineRateStreamLeavesTheMainLoopTheGapsBetweenInterrupts) {
  if (!calibrated())
    GTEST_SKIP() << "the main loop's share follows the cost fitted to the optimised build";
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  for (int i = 0; i < 400; i++) host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  const int kChunks = 100, kStartMs = 400, kPeriodMs = 9;
  std::string stream;
  for (int chunk = 0; chunk < kChunks; chunk++) {
    std::string bytes;
    for (int i = 0; i < 100; i++) bytes += (char)(' ' + (chunk * 100 + i) % 95);
    stream += bytes;
    host::scheduleAt((kStartMs + kPeriodMs * chunk) * host::kNsPerMs,
                     [bytes] { host::uartInject(bytes); });
  }
  // What has left by a few moments (a probe at every tick would itself be
  // activity that the idle waits see).
  static std::string carried;
  static size_t byFirstChunkEnd, byStreamEnd;
  carried.clear();
  auto take = [] {
    for (const Bytes& f : host::radioTakeTransmitted()) carried.append(f.begin() + 24, f.end() - 2);
  };
  const int kStreamEndMs = kStartMs + kPeriodMs * kChunks;
  host::scheduleAt((kStartMs + kPeriodMs) * host::kNsPerMs, [take] {
    take();
    byFirstChunkEnd = carried.size();
  });
  host::scheduleAt(kStreamEndMs * host::kNsPerMs, [take] {
    take();
    byStreamEnd = carried.size();
  });
  runFirmwareUntil(kStreamEndMs + 100);
  take();
  EXPECT_TRUE(carried == stream) << carried.size() << " bytes carried";
  EXPECT_GT(byFirstChunkEnd, 0u);
  // The sender keeps up within a few frames: with the main loop's share of
  // the CPU each frame takes about as long as a chunk takes to arrive.
  EXPECT_GE(byStreamEnd, stream.size() - 400);
  EXPECT_EQ(output().find("UART latest pointer"), std::string::npos);
}

}  // namespace
