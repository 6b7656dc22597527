#include <string>
#include <vector>

#include "FormConfig.h"
#include "chip.h"
#include "fixture.h"
#include "kestrelwaves.h"
#include "radio.h"
#include "transmit.h"
#include "uart.h"
#include "kw_stdio.h"

namespace {

class ConsoleTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    uartInit(115200, 8, PARITY_NONE, 1);
    _enableBasePri();
    formCmd();
    // A console that waits for input that never comes fails the test instead
    // of hanging it.
    host::setStopTime(host::nowNs() + 600000 * host::kNsPerMs);
  }
  void TearDown() override { host::setStopTime(host::kNever); }

  // Bytes that the host sends ms milliseconds from now.
  static void sendAt(int64_t ms, const std::string& bytes) {
    host::scheduleAt(host::nowNs() + ms * host::kNsPerMs, [bytes] { host::uartInject(bytes); });
  }

  // Everything printed so far, once the transmitter has sent it.
  std::string output() {
    __write(1, nullptr, 0);
    return ModuleTest::output();
  }

  // Runs the command loop on a dialogue: one chunk every 20 ms, then s.
  std::string dialogue(int8u mode, const std::vector<std::string>& chunks) {
    imode = mode;
    int64_t at = 5;
    for (const std::string& chunk : chunks) {
      sendAt(at, chunk);
      at += 20;
    }
    sendAt(at, "s");
    bool returned = false;
    try {
      formConfig();
      returned = true;
    } catch (const host::Stop&) {
    }
    EXPECT_TRUE(returned) << "the command loop did not end on s";
    return output();
  }
};

// An answer typed after the reader has started, and what the reader made of it.
struct ReaderCase {
  bool wide;  // getInt16uFromUser, else getInt8uFromUser
  const char* typed;
  int value;
  const char* echo;
  const char* left;  // still in the ring for the next reader
};

class ReaderTest : public ConsoleTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, ConvertsEchoesAndLeavesTheRest) {
  const ReaderCase& c = GetParam();
  sendAt(1, c.typed);
  int value = c.wide ? getInt16uFromUser() : getInt8uFromUser();
  runFor(2);
  std::string rest;
  for (int ch; (ch = getchar()) >= 0;) rest += (char)ch;
  EXPECT_EQ(value, c.value);
  EXPECT_EQ(output(), c.echo);
  EXPECT_EQ(rest, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReaderTest,
    ::testing::Values(
        ReaderCase{false, "12\r", 12, "12\r\n", ""}, ReaderCase{true, "12\r", 12, "12\r\n", ""},
        ReaderCase{false, "12\n", 12, "12\r\n", ""},
        // The line feed of CR+LF waits for the command loop.
        ReaderCase{false, "12\r\n", 12, "12\r\n", "\n"},
        ReaderCase{true, "12\r\n", 12, "12\r\n", "\n"}, ReaderCase{false, "\r", 0, "\r\n", ""},
        ReaderCase{true, "abc\r", 0, "abc\r\n", ""}, ReaderCase{false, "1x2\r", 1, "1x2\r\n", ""},
        ReaderCase{true, "1\b2\r", 1, "1\b2\r\n", ""}, ReaderCase{false, "-1\r", 255, "-1\r\n", ""},
        ReaderCase{true, "-1\r", 65535, "-1\r\n", ""},
        ReaderCase{false, "300\r", 44, "300\r\n", ""},
        ReaderCase{true, "300\r", 300, "300\r\n", ""},
        ReaderCase{false, "999\r", 231, "999\r\n", ""},
        ReaderCase{false, "267\r", 11, "267\r\n", ""},
        ReaderCase{true, "65535\r", 65535, "65535\r\n", ""},
        ReaderCase{true, "65536\r", 0, "65536\r\n", ""},
        ReaderCase{true, "99999\r", 34463, "99999\r\n", ""},
        // A full buffer ends the answer; its last character is echoed but
        // dropped, and what follows stays in the ring.
        ReaderCase{false, "1234\r", 123, "1234", "\r"},
        ReaderCase{false, "0151\r", 15, "0151", "\r"},
        ReaderCase{false, "65535\r", 143, "6553", "5\r"},
        ReaderCase{true, "123456\r", 12345, "123456", "\r"},
        ReaderCase{true, "1234567\r", 12345, "123456", "7\r"}));

TEST_F(ConsoleTest, ReaderDiscardsTwoWaitingCharacters) {
  host::uartInject("ab7\r");
  runFor(2);
  EXPECT_EQ(getInt8uFromUser(), 7);
  EXPECT_EQ(output(), "7\r\n");
  // With nothing waiting, the discard loses nothing.
  sendAt(1, "8\r");
  EXPECT_EQ(getInt16uFromUser(), 8);
}

TEST_F(ConsoleTest, WaitingReaderFeedsTheWatchdogAndRunsTheTransmitQueue) {
  ST_RadioWake();
  for (int i = 0; i < ParaConf[PC_RETRY]; i++) host::radioQueueTxOutcome(ST_MAC_NO_ACK_RECEIVED);
  int8u packet[FRAME_BUFFER_SIZE] = {};
  frameBuild(packet, 0x0002, 3);
  enqueueTxPacket(TRUE, 0x0002, packet, 0);
  // The frame fails while the operator types; only the queue tick reports
  // the drop, between the echoed characters. Nobody types for five seconds
  // after that, longer than the watchdog's two.
  sendAt(1, "1");
  sendAt(5000, "2\r");
  EXPECT_EQ(getInt8uFromUser(), 12);
  EXPECT_EQ(output(), "1@003@>>>2\r\n");
  EXPECT_EQ(host::radioTakeTransmitted().size(), (size_t)ParaConf[PC_RETRY]);
}

TEST_F(ConsoleTest, ModeQuestionRepeatsUntilZeroOrOne) {
  struct Case {
    std::vector<std::string> answers;
    int8u mode;
  } cases[] = {{{"0\r"}, 0},   {{"1\r"}, 1},        {{"x\r"}, 0},
               {{"256\r"}, 0},  // the 8-bit reader wraps
               {{"257\r"}, 1}, {{"2\r", "1\r"}, 1}, {{"9\r", "-1\r", "0\r"}, 0}};
  const std::string question = "\r\nCommand I/F MODE [0:Message Mode  1:Simple Mode] ?= ";
  const std::string error = "\r\nConfigration Error!! [0 or 1]\r\n";
  for (const Case& c : cases) {
    imode = 7;
    std::string expected;
    int64_t at = 10;  // each answer after its question has gone out
    for (const std::string& answer : c.answers) {
      sendAt(at, answer);
      at += 20;
      expected += question + answer.substr(0, answer.size() - 1) + "\r\n" + error;
    }
    expected.resize(expected.size() - error.size());
    ifmode();
    EXPECT_EQ(imode, c.mode) << c.answers[0];
    EXPECT_EQ(output(), expected);
  }
}

}  // namespace
