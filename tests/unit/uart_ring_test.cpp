#include <string.h>
#include <time.h>

#include <string>

#include "chip.h"
#include "fixture.h"
#include "kw_stdio.h"
#include "regs.h"
#include "uart.h"

namespace {

class UartRingTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    uartInit(115200, 8, PARITY_NONE, 1);
    _enableBasePri();
  }
  // Bytes from the host, given time to arrive at the line rate.
  void receive(const std::string& bytes) {
    host::uartInject(bytes);
    runFor(1 + (int64_t)bytes.size() * 87 / 1000 + 2);
  }
  std::string ring(int from, int n) { return std::string((const char*)rxQ + from, n); }
};

TEST_F(UartRingTest, EveryGoodByteRaisesBothConsumers) {
  receive("hello");
  EXPECT_EQ(rxHead, 5);
  EXPECT_EQ(rxUsed, 5u);
  EXPECT_EQ(uartInPtr, 5u);
  EXPECT_EQ(ring(0, 5), "hello");
  // The console consumer reads through getchar; the data consumer does not see it.
  EXPECT_EQ(getchar(), 'h');
  EXPECT_EQ(rxUsed, 4u);
  EXPECT_EQ(uartInPtr, 5u);
}

TEST_F(UartRingTest, BytesWithLineErrorsAreDiscarded) {
  host::uartInjectError('a', SC_UARTPARERR);
  host::uartInjectError('b', SC_UARTFRMERR);
  receive("c");
  EXPECT_EQ(rxHead, 1);
  EXPECT_EQ(uartInPtr, 1u);
  EXPECT_EQ(rxQ[0], 'c');
}

TEST_F(UartRingTest, OverrunOverwritesTheOldestAndRecoveryDropsTheRing) {
  std::string data(3072, 'x');
  data[0] = 'A';
  receive(data);
  // Exactly 3072 unread bytes: the head has come round to the readers.
  EXPECT_EQ(rxHead, 0);
  EXPECT_EQ(uartInPtr, 3072u);
  receive("Z");
  EXPECT_EQ(rxQ[0], 'Z');  // the 3073rd overwrote the oldest unread byte
  EXPECT_EQ(uartInPtr, 3073u);
  EXPECT_EQ(rxUsed, 3073u);

  int8u buf[100];
  uartInPtr -= 100;
  rxRdptr = 1;  // the reader has met the writer: the next take recovers at once
  EXPECT_EQ(UartDataGetToPayload(buf, 100), 0);
  EXPECT_EQ(output(),
            "UART latest pointer(rxHead) is the same as a UART Reading pointer(rxRdptr).\r\n");
  EXPECT_EQ(rxHead, 0);
  EXPECT_EQ(rxRdptr, 0);
  EXPECT_EQ(rxUsed, 0u);
  EXPECT_EQ(uartInPtr, 0u);
}

TEST_F(UartRingTest, TakeReturnsWhatItReallyCopied) {
  int8u buf[8] = {};
  // Nothing asked: nothing changes.
  EXPECT_EQ(UartDataGetToPayload(buf, 0), 0);
  EXPECT_EQ(UartDataGetToPayload(buf, -3), 0);
  EXPECT_EQ(output(), "");

  // Three bytes there, five asked: the recovery fires at the fourth; three were copied.
  receive("abc");
  EXPECT_EQ(UartDataGetToPayload(buf, 5), 3);
  EXPECT_EQ(std::string((char*)buf, 3), "abc");
  EXPECT_NE(output().find("UART latest pointer(rxHead)"), std::string::npos);

  // The reader at the writer from the start: nothing copied.
  EXPECT_EQ(UartDataGetToPayload(buf, 5), 0);
}

TEST_F(UartRingTest, DataConsumerWrapsLazily) {
  rxRdptr = 3072;
  receive("q");  // at index 0
  int8u b = 0;
  uartInPtr -= 1;
  EXPECT_EQ(UartDataGetToPayload(&b, 1), 1);
  EXPECT_EQ(b, 'q');
  EXPECT_EQ(rxRdptr, 1);
}

// The copy across the ring's end and up to the writer, as byte by byte: the
// bytes, the count, where the reader stops and whether the ring recovers.
TEST_F(UartRingTest, DataConsumerCopiesAcrossTheEndUpToTheWriter) {
  struct Case {
    int rdptr, head, size;
    int copied, rdptrAfter;
    bool recovered;
  } cases[] = {
      {3070, 5, 7, 7, 5, false},          // two pieces
      {3068, 0, 4, 4, 3072, false},       // ends at the ring's end: the wrap waits
      {3072, 3, 3, 3, 3, false},          // a lazy wrap first
      {3070, 3, 7, 5, 0, true},           // runs dry after the wrap
      {3070, 0, 4, 2, 0, true},           // the writer right at the wrap
      {100, 103, 5, 3, 0, true},          // runs dry before the end
      {3071, 3070, 3072, 3071, 0, true},  // all but one byte of the ring
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rdptr * 10000 + c.head);
    uartRingReset(0, 0);
    for (int i = 0; i < RX_QUEUE_SIZE; i++) rxQ[i] = (int8u)(i * 7 + i / 256);
    std::string want;
    for (int i = 0; i < c.copied; i++) want += (char)rxQ[(c.rdptr + i) % RX_QUEUE_SIZE];
    rxRdptr = (int16u)c.rdptr;
    rxHead = (int16u)c.head;
    static int8u buf[RX_QUEUE_SIZE];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(UartDataGetToPayload(buf, c.size), c.copied);
    EXPECT_EQ(std::string((char*)buf, c.copied), want);
    EXPECT_EQ(buf[c.copied], 0xEE);
    EXPECT_EQ(rxRdptr, c.rdptrAfter);
    EXPECT_EQ(output().find("UART latest pointer") != std::string::npos, c.recovered);
    EXPECT_EQ(rxHead, c.recovered ? 0 : c.head);
  }
}

TEST_F(UartRingTest, ReadAndWriteRefuseWrongHandles) {
  unsigned char c = 'x';
  EXPECT_EQ(getchar(), -1);
  EXPECT_EQ(__read(1, &c, 1), (size_t)-1);
  EXPECT_EQ(__write(0, &c, 1), (size_t)-1);
  EXPECT_EQ(__write(1, nullptr, 0), 0u);
  EXPECT_EQ(__write(2, &c, 1), 1u);
  regWrite(REG_SC1_MODE, SC1_MODE_DISABLED);
  EXPECT_EQ(__write(1, &c, 1), (size_t)-1);
}

TEST_F(UartRingTest, SpeedsComeFromTheRoundedDivisor) {
  struct Case {
    int32u speed;
    int32u divisor;
  };
  for (Case c : {Case{4800, 5000},
                 {14400, 1667},
                 {57600, 417},
                 {115200, 208},
                 {460800, 52},
                 {921600, 26},
                 {300, 80000}}) {
    uartInit(c.speed, 8, PARITY_NONE, 1);
    EXPECT_EQ(regRead(REG_SC1_UARTPER) * 2 + regRead(REG_SC1_UARTFRAC), c.divisor) << c.speed;
    EXPECT_EQ(host::uartBaud(), 24000000u / c.divisor);
  }
}

TEST_F(UartRingTest, OutputRunsAtTheLineRate) {
  uartInit(9600, 8, PARITY_NONE, 1);
  int64_t start = host::nowNs();
  printf("0123456789");
  __write(1, nullptr, 0);
  // Ten characters of ten bits at 9600 bit/s.
  EXPECT_NEAR((double)(host::nowNs() - start) / host::kNsPerMs, 10.4, 0.2);
  EXPECT_EQ(output(), "0123456789");
}

TEST_F(UartRingTest, SpeedOutsideTheRangeFailsTheAssertion) {
  for (int32u bad : {299u, 921601u}) {
    EXPECT_THROW(uartInit(bad, 8, PARITY_NONE, 1), host::Halt);
    std::string line = output();
    EXPECT_EQ(line.rfind("uart.cpp:", 0), 0u) << line;
    EXPECT_NE(line.find(" (baudrate >= 300) && (baudrate <=921600) -- assertion failed\n"),
              std::string::npos)
        << line;
  }
}

TEST_F(UartRingTest, HostLagInRealTimeLosesNoBytes) {
  host::Config c;
  c.clock = host::ClockMode::Real;
  std::string ignored;
  host::powerOn(c);
  resetFirmwareState();
  uartInit(115200, 8, PARITY_NONE, 1);
  _enableBasePri();
  host::uartInject(std::string(100, 'r'));
  // The host process is held up for 20 ms, as a loaded machine does: far longer
  // than the receive FIFO lasts at the line rate.
  timespec lag{0, 20 * 1000 * 1000};
  nanosleep(&lag, nullptr);
  // A byte held back by the lag still takes its line time afterwards, and the
  // test process may be held up again meanwhile: wait until the line is empty.
  int64_t giveUp = host::nowNs() + 10000 * host::kNsPerMs;
  while (host::uartReceiveBacklog() > 0 && host::nowNs() < giveUp) runFor(1);
  EXPECT_EQ(host::uartReceiveBacklog(), 0u);
  EXPECT_EQ(uartInPtr, 100u);
}

TEST_F(UartRingTest, CtsLineFollowsTheCalls) {
  cts_on();
  EXPECT_TRUE(host::gpioLevel(11));
  cts_off();
  EXPECT_FALSE(host::gpioLevel(11));
}

}  // namespace
