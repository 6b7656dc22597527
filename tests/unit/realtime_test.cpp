// The platform in real time on a host that wakes the process late or stops
// it: the line keeps its rate, and a stall is no firmware time for the watchdog.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "KestrelwavesDef.h"
#include "chip.h"
#include "fixture.h"
#include "mac_frame.h"
#include "models.h"
#include "phy.h"
#include "radio.h"
#include "receive.h"
#include "registration.h"
#include "timer.h"
#include "uart.h"
#include "zep.h"

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

long voluntarySwitches() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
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

void sleepUntilModuleTime(int64_t t) {
  while (host::nowNs() < t) {
    timespec step{0, 20 * 1000};
    nanosleep(&step, nullptr);
  }
}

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
  int64_t cpuBefore = threadCpuNs();
  long sleepsBefore = voluntarySwitches();
  __write(1, (const unsigned char*)text.data(), text.size());
  __write(1, nullptr, 0);
  long sleeps = voluntarySwitches() - sleepsBefore;
  ASSERT_EQ(stamps.size(), (size_t)kBytes);
  // The line tolerates a wake-up two bytes late: the host sleeps once every
  // few bytes, not at every byte.
  EXPECT_LT(sleeps, kBytes / 2);
  // A host that needs most of a byte time to run the firmware's loop once (a
  // sanitizer build) cannot show the line's rate.
  int64_t cpu = threadCpuNs() - cpuBefore;
  if (cpu > kBytes * kByteNs / 2)
    GTEST_SKIP() << "the write loop took " << cpu / host::kNsPerMs << " ms of CPU";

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

// Timer 1 while the host runs the process late: the main loop, which counts
// at most one update per pass, still counts every period of the lateness, as
// on the chip; a stall (the process stopped, a debugger) is not replayed.
TEST_F(RealTimeTest, TimerUpdatesOfALateHostAreEachCounted) {
  const int64_t kPeriodNs = 200 * 64 * 1000 / 12;  // 200 counts of 12 MHz / 64
  struct Case {
    const char* name;
    int64_t heldMs;  // the host holds the process off the CPU this long, once
    bool stall;
  } cases[] = {{"late", 40, false}, {"stalled", 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::internal::CaptureStderr();
    halInternalInitTimer1();
    _enableBasePri();
    Start_Timer1(10);
    int64_t started = host::nowNs();
    int counted = 0;
    // A main loop's pass: take the flag, then feed (where an idle loop waits).
    auto pass = [&] {
      if (timer1_interrupt == 1) {
        timer1_interrupt = 0;
        counted++;
      }
      halInternalResetWatchDog();
    };
    while (host::nowNs() < started + 10 * host::kNsPerMs) pass();
    timespec held{0, c.heldMs * 1000 * 1000};
    nanosleep(&held, nullptr);
    int64_t resumed = host::nowNs();
    while (host::nowNs() < resumed + 30 * host::kNsPerMs) pass();
    // Updates still owed (a loaded host may be late again) are taken in a few
    // more passes; what came due meanwhile bounds the count from above.
    int64_t ended = host::nowNs();
    while (host::nowNs() < ended + 5 * host::kNsPerMs) pass();
    int64_t drained = host::nowNs();
    std::string said = testing::internal::GetCapturedStderr();
    if (!c.stall && host::hostStalledNs() > 0)
      GTEST_SKIP() << "the host stalled the process: " << said;
    ASSERT_EQ(host::hostStalledNs() > 0, c.stall) << said;
    // Every period counted, but those of a stall: one update stands for it.
    // Two of slack: the last update may be untaken, and a stall counts from
    // the deadline of the wait it cut, up to a period after the last pass.
    auto periods = [&](int64_t until) {
      return (until - started - host::hostStalledNs()) / kPeriodNs;
    };
    EXPECT_GE(counted, periods(ended) - 2) << "periods " << (ended - started) / kPeriodNs;
    EXPECT_LE(counted, periods(drained) + 2) << "periods " << (drained - started) / kPeriodNs;
  }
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

// A stall that ends where the firmware waits, not at an interrupt point:
// the wait's own deadline must not hide the time the host held it off.
TEST_F(RealTimeTest, HostStallBeforeAWaitIsNoWatchdogTime) {
  halInit();
  halInternalResetWatchDog();
  testing::internal::CaptureStderr();
  // What the module did before the stall, for a failure to tell.
  uint64_t waitsBefore = host::waitsDone();
  int64_t sleptFrom = monotonicNs();
  timespec stall{2, 300 * 1000 * 1000};
  nanosleep(&stall, nullptr);
  int64_t slept = monotonicNs() - sleptFrom;
  // A wait itself, not a delay: a host that holds the thread up for 100 us
  // more ends a delay before its first wait, and the stall is then told at
  // the next interrupt point instead.
  ASSERT_NO_THROW(host::waitUntil(host::nowNs() + 100 * host::kNsPerUs));
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the host did not run the module for 2."), std::string::npos) << said;
  EXPECT_GE(host::hostStalledNs(), 2300 * host::kNsPerMs)
      << "slept " << slept << " ns, waits before " << waitsBefore << ", after " << host::waitsDone()
      << ", module time " << host::nowNs();
}

// The air medium as a plain UDP socket on loopback.
class AirSocket {
 public:
  AirSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&a, sizeof a);
    socklen_t size = sizeof a;
    getsockname(fd_, (sockaddr*)&a, &size);
    port_ = ntohs(a.sin_port);
  }
  ~AirSocket() { close(fd_); }
  int port() const { return port_; }
  // The next frame the module sends (registrations skipped), if one came.
  bool takeFrame(zep::Data* data) {
    uint8_t buffer[512];
    for (;;) {
      from_size_ = sizeof from_;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, (sockaddr*)&from_, &from_size_);
      if (n < 0)
        return false;
      if (zep::parse(buffer, (size_t)n, data, nullptr) == zep::Kind::Data && !data->psdu.empty())
        return true;
    }
  }
  void sendRaw(const std::vector<uint8_t>& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, (sockaddr*)&from_, from_size_);
  }
  void send(const zep::Data& data) {
    std::vector<uint8_t> bytes = zep::encodeData(data);
    sendto(fd_, bytes.data(), bytes.size(), 0, (sockaddr*)&from_, from_size_);
  }

 private:
  int fd_;
  int port_ = 0;
  sockaddr_in from_{};
  socklen_t from_size_ = sizeof from_;
};

// An acknowledgement that reached the host while the process was not running
// is judged at the time it came, on the radio's state then: here the process
// wakes only after the whole acknowledgement wait, with the frame's end, the
// acknowledgement and the wait's end all waiting to be taken at once.
TEST_F(RealTimeTest, AcknowledgementTakenLateIsJudgedWhenItCame) {
  AirSocket air;
  std::string error;
  ASSERT_TRUE(host::airOpen("127.0.0.1:" + std::to_string(air.port()), &error)) << error;
  host::radioCaptureCallbacks(true);
  ST_RadioInit(ST_RADIO_POWER_MODE_RX_ON);
  ST_RadioSetPanId(0x1234);
  ST_RadioSetNodeId(0x0001);
  _enableBasePri();
  // A loaded host may deliver even a timely datagram late (it is then rightly
  // too late); a radio that judges on stale state misses every attempt.
  int timely = 0, heard = 0;
  for (uint8_t seq = 1; seq <= 5 && heard == 0; seq++) {
    // A data frame to node 2 of the PAN with an acknowledgement requested.
    int8u packet[] = {12, 0x61, 0x88, seq, 0x34, 0x12, 0x02, 0x00, 0x01, 0x00, 'h', 'i', 0, 0};
    ASSERT_EQ(ST_RadioTransmit(packet), ST_SUCCESS);
    zep::Data frame;
    while (!air.takeFrame(&frame)) host::waitUntil(host::nowNs() + 50 * host::kNsPerUs);
    int64_t frameEnd = host::nowNs() + phy::airtimeNs(frame.psdu.size());
    sleepUntilModuleTime(frameEnd + 500 * host::kNsPerUs);
    zep::Data ack;
    ack.channel = frame.channel;
    ack.lqi = zep::kLqiBest;
    auto psdu = mac::buildImmediateAck(seq, false);
    ack.psdu.assign(psdu.begin(), psdu.end());
    air.send(ack);
    // Only an acknowledgement sent well inside the wait shows the point; a
    // test thread held up past it tries again.
    bool inTime = host::nowNs() - frameEnd < 10 * host::kNsPerMs;
    timespec late{0, 50 * 1000 * 1000};  // longer than the 20 ms wait
    nanosleep(&late, nullptr);
    std::vector<host::RadioCompletion> done;
    while (done.empty()) {
      host::waitUntil(host::nowNs() + host::kNsPerMs);
      done = host::radioTakeCompletions();
    }
    ASSERT_EQ(done.size(), 1u);
    if (inTime) {
      timely++;
      heard += done[0].status == ST_PHY_ACK_RECEIVED;
    }
  }
  EXPECT_GT(timely, 0);
  EXPECT_EQ(heard, 1);
}

// A module on a fake air with its receiver on, as node 1 of PAN 0x1234; its
// broadcast tells the fake air where it is.
void startOnFakeAir(AirSocket& air) {
  std::string error;
  ASSERT_TRUE(host::airOpen("127.0.0.1:" + std::to_string(air.port()), &error)) << error;
  ST_RadioInit(ST_RADIO_POWER_MODE_RX_ON);
  ST_RadioSetPanId(0x1234);
  ST_RadioSetNodeId(0x0001);
  ST_RadioEnableAddressFiltering(TRUE);
  ST_RadioEnableOverflowNotification(TRUE);
  _enableBasePri();
  int8u hello[] = {9, 0x41, 0x88, 0, 0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00, 0, 0};
  ASSERT_EQ(ST_RadioTransmit(hello), ST_SUCCESS);
  zep::Data sent;
  while (!air.takeFrame(&sent)) host::waitUntil(host::nowNs() + 50 * host::kNsPerUs);
  for (int64_t until = host::nowNs() + 2 * host::kNsPerMs; host::nowNs() < until;)
    host::waitUntil(until);  // past the transmission's end
}

// Frames of about 1 ms of airtime from node 2, 2 ms apart (none overlaps
// another), sent while the host does not run the process; then the module
// runs for 5 ms and reads them all in one go.
void sendWhileNotRunning(AirSocket& air, int frames, bool ackRequest) {
  for (uint8_t seq = 1; seq <= frames; seq++) {
    zep::Data frame;
    frame.channel = 11;
    frame.device = 2;
    frame.lqi = zep::kLqiBest;
    if (ackRequest)
      frame.psdu = {0x61, 0x88, seq, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00};
    else
      frame.psdu = {0x41, 0x88, seq, 0x34, 0x12, 0xFF, 0xFF, 0x02, 0x00};
    frame.psdu.resize(frame.psdu.size() + 20, seq);
    frame.psdu = mac::withFcs(frame.psdu);
    air.send(frame);
    timespec apart{0, 2 * 1000 * 1000};
    nanosleep(&apart, nullptr);
  }
  for (int64_t until = host::nowNs() + 5 * host::kNsPerMs; host::nowNs() < until;)
    host::waitUntil(until);
}

// Frames that came while the host did not run the process are read in one
// go; the chip's receive interrupt would have taken each from the two-frame
// FIFO before the next ended, so none of them is an overflow.
TEST_F(RealTimeTest, FramesReadLateAreEachHandedOn) {
  AirSocket air;
  host::radioCaptureCallbacks(true);
  startOnFakeAir(air);
  constexpr int kFrames = 5;
  sendWhileNotRunning(air, kFrames, false);
  std::vector<host::RadioDelivery> delivered = host::radioTakeDelivered();
  ASSERT_EQ(delivered.size(), (size_t)kFrames);
  for (int i = 0; i < kFrames; i++) EXPECT_EQ(delivered[i].packet[3], i + 1) << i;
}

// ... and each is acknowledged on the settings the firmware has when it is
// taken: the firmware turns the acknowledgement off once its own queue is
// full, so that the frames it has no place for are sent again, not lost.
TEST_F(RealTimeTest, FramesReadLateAreAcknowledgedOnlyWhereTheFirmwareHasAPlace) {
  AirSocket air;
  activeInNetwork = TRUE;
  ST_RadioEnableAutoAck(TRUE);
  startOnFakeAir(air);
  sendWhileNotRunning(air, RX_FRAME_QUEUE_SIZE + 2, true);
  std::vector<uint8_t> acked;
  zep::Data frame;
  while (air.takeFrame(&frame)) {
    if ((frame.psdu[0] & 7) == 2)
      acked.push_back(frame.psdu[mac::kSequenceOffset]);
  }
  EXPECT_EQ(acked, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(rxFramesWaiting(), RX_FRAME_QUEUE_SIZE);
}

// In real time a frame's start reaches us late by the air's trip and the
// host's lateness, while its contents go at its end: here each start comes
// with its contents, so the end its start announces lies some 3 ms after
// them. The sender's next frame, 1 ms later, began after that one ended; the
// chip hears both, where one kept on the air to its announced end looked
// like a collision and was lost.
TEST_F(RealTimeTest, AFrameAnnouncedLateEndsWhenItsContentsCome) {
  AirSocket air;
  host::radioCaptureCallbacks(true);
  startOnFakeAir(air);
  ST_RadioEnableReceiveCrc(TRUE);
  constexpr int kFrames = 3;
  for (uint8_t seq = 1; seq <= kFrames; seq++) {
    zep::Data frame;
    frame.channel = 11;
    frame.device = 2;
    frame.lqi = zep::kLqiBest;
    frame.psdu = {0x41, 0x88, seq, 0x34, 0x12, 0xFF, 0xFF, 0x02, 0x00};
    frame.psdu.resize(100, seq);
    frame.psdu = mac::withFcs(frame.psdu);
    registration::Message start;
    start.type = registration::Type::FrameStart;
    start.node = 2;
    start.channel = 11;
    start.length = (uint8_t)frame.psdu.size();
    air.sendRaw(registration::encode(start));
    air.send(frame);
    for (int64_t until = host::nowNs() + host::kNsPerMs; host::nowNs() < until;)
      host::waitUntil(until);
  }
  for (int64_t until = host::nowNs() + 10 * host::kNsPerMs; host::nowNs() < until;)
    host::waitUntil(until);
  std::vector<host::RadioDelivery> delivered = host::radioTakeDelivered();
  ASSERT_EQ(delivered.size(), (size_t)kFrames);
  for (int i = 0; i < kFrames; i++) {
    EXPECT_EQ(delivered[i].packet[3], i + 1) << i;
    EXPECT_EQ(delivered[i].errors, 0) << i;
  }
}

}  // namespace
