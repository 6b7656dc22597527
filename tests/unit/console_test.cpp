#include <algorithm>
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

class ConsoleTest : public DefaultRecordTest {
 protected:
  void SetUp() override {
    DefaultRecordTest::SetUp();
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

  // Runs the command loop on a dialogue, one chunk after the other, then s.
  // Message mode waits for its help display to go out first.
  std::string dialogue(int8u mode, const std::vector<std::string>& chunks) {
    imode = mode;
    int64_t at = mode == 0 ? 300 : 5;
    for (const std::string& chunk : chunks) {
      sendAt(at, chunk);
      at += mode == 0 ? 150 : 20;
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

// A test name for typed characters: letters and digits as they are, each
// control character or sign by its name, the parts joined by underscores.
std::string typedName(const std::string& typed) {
  std::string name;
  bool word = false;
  for (char ch : typed) {
    const bool alnum =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!name.empty() && !(alnum && word))
      name += '_';
    word = alnum;
    switch (ch) {
      case '\r':
        name += "CR";
        break;
      case '\n':
        name += "LF";
        break;
      case '\b':
        name += "BS";
        break;
      case '-':
        name += "minus";
        break;
      default:
        name += alnum ? std::string(1, ch) : "x" + std::to_string((unsigned char)ch);
    }
  }
  return name;
}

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
        ReaderCase{true, "1234567\r", 12345, "123456", "7\r"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) {
      return std::string(info.param.wide ? "int16u_" : "int8u_") + typedName(info.param.typed);
    });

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

TEST_F(ConsoleTest, WaitingReaderWritesAReceivedFrameBetweenTheEchoes) {
  ST_RadioWake();
  // From node 2 to node 1 on PAN 0x1234, two data bytes; no FCS.
  const std::vector<uint8_t> frame = {0x61, 0x88, 0x07, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0,    0,
                                      0,    0,    0,    0,    0,    'h',  'i'};
  sendAt(1, "1");
  host::scheduleAt(host::nowNs() + 20 * host::kNsPerMs,
                   [frame] { host::radioInjectFrame(frame, -40); });
  sendAt(40, "2\r");
  EXPECT_EQ(getInt8uFromUser(), 12);
  EXPECT_EQ(output(), "1hi2\r\n");
}

// The end of a line that arrives while the reader echoes the digit before
// it: the receive handler then runs inside the echo's write and stays there to
// the next tick, and the reader must still take the byte at once, not sleep on
// it because nothing else happened since the echo. The line end comes at every
// 100 ns of the 2 ms after the digit.
TEST_F(ConsoleTest, ReaderTakesALineEndThatCameDuringTheEcho) {
  std::vector<int64_t> late;
  for (int64_t gapNs = 0; gapNs < 2000000; gapNs += 100) {
    (void)getchar();
    const int64_t digitAt = host::nowNs() + host::kNsPerMs;
    const int64_t endAt = digitAt + gapNs;
    host::scheduleAt(digitAt, [] { host::uartInject("2"); });
    host::scheduleAt(endAt, [] { host::uartInject("\r"); });
    EXPECT_EQ(getInt8uFromUser(), 2);
    // Its handler stays to the tick after the one it came in.
    if (host::nowNs() > std::max(endAt, digitAt + 200 * host::kNsPerUs) + 2 * host::kNsPerMs)
      late.push_back(gapNs);
    EXPECT_EQ(output(), "2\r\n");
  }
  EXPECT_TRUE(late.empty()) << late.size() << " line ends answered late, the first "
                            << (late.empty() ? 0 : late.front()) << " ns after the digit";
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

// One value for one command, and what the slot holds afterwards.
struct ValueCase {
  int8u mode;  // 0 message, 1 simple
  char key;
  int8u slot;
  int16u before;
  const char* typed;
  bool accepted;
  int16u after;
};

class ValueCommandTest : public ConsoleTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueCommandTest, AcceptsOrFallsBack) {
  const ValueCase& c = GetParam();
  ParaConf[c.slot] = c.before;
  std::string typed = c.typed;
  std::string out = dialogue(c.mode, {std::string(1, c.key), typed + "\r"});
  EXPECT_EQ(ParaConf[c.slot], c.after);
  if (c.mode == 1) {
    std::string expected = "@STA@>>>@>>>" + typed + "\r\n" + (c.accepted ? "@000@>>>" : "@001@>>>");
    if (c.key == 'y')
      expected += "@STA@>>>";
    EXPECT_EQ(out, expected + "@000@>>>");
  } else {
    size_t answer = out.find("= " + typed + "\r\n");
    ASSERT_NE(answer, std::string::npos) << out;
    std::string result = out.substr(answer + 4 + typed.size(), 40);
    if (c.accepted) {
      EXPECT_EQ(result.rfind(c.key == 'b' ? "PAN ID: 0x" : "Configration Succeeded!!\r\n", 0), 0u)
          << result;
    } else {
      EXPECT_EQ(result.rfind("\r\nConfigration Error!! [", 0), 0u) << result;
    }
  }
}

constexpr int8u M = 0;
constexpr int8u S = 1;

INSTANTIATE_TEST_SUITE_P(BothModes, ValueCommandTest,
                         ::testing::Values(
                             // Same in both modes.
                             ValueCase{S, 'a', PC_CHANNEL, 20, "27", false, 20},
                             ValueCase{M, 'a', PC_CHANNEL, 20, "10", false, 20},
                             ValueCase{S, 'a', PC_CHANNEL, 20, "267", true, 11},
                             ValueCase{M, 'a', PC_CHANNEL, 20, "26", true, 26},
                             ValueCase{S, 'b', PC_PAN_ID, 5, "0", true, 0},
                             ValueCase{M, 'b', PC_PAN_ID, 5, "65535", true, 65535},
                             ValueCase{S, 'c', PC_SRC_ADDR, 5, "65535", true, 65535},
                             ValueCase{M, 'c', PC_SRC_ADDR, 5, "0", true, 0},
                             ValueCase{S, 'e', PC_DST_ADDR, 5, "65535", true, 65535},
                             ValueCase{M, 'e', PC_DST_ADDR, 5, "0", true, 0},
                             ValueCase{S, 'f', PC_BRD_MODE, 2, "3", false, 0},
                             ValueCase{M, 'f', PC_BRD_MODE, 0, "2", true, 2},
                             ValueCase{S, 'g', PC_RSSI_THRESHOLD, 5, "99", false, 0},
                             ValueCase{M, 'g', PC_RSSI_THRESHOLD, 5, "98", true, 98},
                             ValueCase{S, 'h', PC_CRLF_OUT, 1, "2", false, 0},
                             ValueCase{M, 'h', PC_CRLF_OUT, 1, "x", true, 0},  // letters read as 0
                             ValueCase{S, 'm', PC_SLEEP_TIME, 8, "65531", false, 0},
                             ValueCase{M, 'm', PC_SLEEP_TIME, 8, "65530", true, 65530},
                             ValueCase{S, 'n', PC_SLEEP_USE, 1, "2", false, 0},
                             ValueCase{M, 'n', PC_SLEEP_USE, 0, "1", true, 1},
                             ValueCase{S, 'o', PC_UART_BPS, 3, "11", false, 7},
                             ValueCase{M, 'o', PC_UART_BPS, 3, "0", false, 7},
                             ValueCase{S, 'p', PC_RSSI_OUT, 2, "3", false, 0},
                             ValueCase{M, 'p', PC_RSSI_OUT, 0, "2", true, 2},
                             ValueCase{S, 'q', PC_PAN_USE, 5, "2", false, 1},
                             ValueCase{M, 'q', PC_PAN_USE, 5, "2", false, 1},
                             ValueCase{S, 'u', PC_TX_POWER, 10, "47", false, 0},
                             ValueCase{M, 'u', PC_TX_POWER, 10, "46", true, 46},
                             ValueCase{S, 'v', PC_TX_BOOST, 5, "2", false, 1},
                             ValueCase{M, 'v', PC_TX_BOOST, 1, "0", true, 0},
                             ValueCase{S, 'x', PC_TRANSFER_MODE, 2, "3", false, 0},
                             ValueCase{M, 'x', PC_TRANSFER_MODE, 0, "2", true, 2},
                             ValueCase{S, 'y', PC_SRC_OUT, 1, "2", false, 0},
                             ValueCase{M, 'y', PC_SRC_OUT, 0, "1", true, 1},
                             // Rejections in the other mode too.
                             ValueCase{M, 'f', PC_BRD_MODE, 2, "3", false, 0},
                             ValueCase{M, 'g', PC_RSSI_THRESHOLD, 5, "99", false, 0},
                             ValueCase{M, 'h', PC_CRLF_OUT, 1, "2", false, 0},
                             ValueCase{M, 'm', PC_SLEEP_TIME, 8, "65531", false, 0},
                             ValueCase{M, 'n', PC_SLEEP_USE, 1, "2", false, 0},
                             ValueCase{M, 'p', PC_RSSI_OUT, 2, "3", false, 0},
                             ValueCase{M, 'u', PC_TX_POWER, 10, "47", false, 0},
                             ValueCase{M, 'v', PC_TX_BOOST, 5, "2", false, 1},
                             ValueCase{M, 'x', PC_TRANSFER_MODE, 2, "3", false, 0},
                             ValueCase{M, 'y', PC_SRC_OUT, 1, "2", false, 0},
                             ValueCase{S, 'k', PC_TIMER_USE, 7, "1", true, 1},
                             ValueCase{M, 'k', PC_TIMER_USE, 7, "0", true, 0},
                             // Where the modes differ.
                             ValueCase{S, 'd', PC_HOP_COUNT, 9, "256", false, 9},
                             ValueCase{M, 'd', PC_HOP_COUNT, 9, "256", false, 1},
                             ValueCase{S, 'd', PC_HOP_COUNT, 9, "0", true, 0},
                             ValueCase{M, 'd', PC_HOP_COUNT, 9, "0", true, 0},
                             ValueCase{S, 'j', PC_TIMER_CYCLE, 7, "256", false, 100},
                             ValueCase{M, 'j', PC_TIMER_CYCLE, 7, "256", true, 256},
                             ValueCase{S, 'j', PC_TIMER_CYCLE, 7, "255", true, 255},
                             ValueCase{M, 'j', PC_TIMER_CYCLE, 7, "65534", true, 65534},
                             ValueCase{M, 'j', PC_TIMER_CYCLE, 7, "65535", false, 100},
                             ValueCase{S, 'j', PC_TIMER_CYCLE, 7, "0", false, 100},
                             ValueCase{S, 'k', PC_TIMER_USE, 7, "5", false, 7},
                             ValueCase{M, 'k', PC_TIMER_USE, 7, "5", false, 1},
                             ValueCase{S, 'l', PC_SLEEP_MODE, 2, "0", false, 1},
                             ValueCase{M, 'l', PC_SLEEP_MODE, 2, "0", false, 0},
                             ValueCase{S, 'l', PC_SLEEP_MODE, 2, "3", false, 1},
                             ValueCase{M, 'l', PC_SLEEP_MODE, 2, "3", true, 3},
                             ValueCase{S, 'l', PC_SLEEP_MODE, 0, "2", true, 2},
                             ValueCase{S, 't', PC_RETRY, 9, "0", true, 0},
                             ValueCase{M, 't', PC_RETRY, 9, "0", false, 3},
                             ValueCase{S, 't', PC_RETRY, 9, "255", false, 3},
                             ValueCase{M, 't', PC_RETRY, 9, "255", true, 255}),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                           const ValueCase& c = info.param;
                           return std::string(c.mode ? "simple_" : "message_") + c.key + "_" +
                                  typedName(c.typed);
                         });

TEST_F(ConsoleTest, ImmediateActionsReachTheRadio) {
  dialogue(S, {"a", "15\r", "c", "0\r", "u", "46\r"});
  EXPECT_EQ(ST_RadioGetChannel(), 15);
  EXPECT_EQ(ST_RadioGetNodeId(), 0);
  EXPECT_EQ(ST_RadioGetPower(), -43);
  dialogue(S, {"u", "47\r"});
  EXPECT_EQ(ST_RadioGetPower(), 3);
  // A rejected channel leaves the radio alone.
  dialogue(S, {"a", "27\r"});
  EXPECT_EQ(ST_RadioGetChannel(), 15);
}

TEST_F(ConsoleTest, PanIdReachesTheRadioOnlyWhilePanUseIsOne) {
  dialogue(S, {"b", "4661\r"});
  EXPECT_EQ(ST_RadioGetPanId(), 4661);
  dialogue(S, {"q", "0\r", "b", "4662\r"});
  EXPECT_EQ(ParaConf[PC_PAN_ID], 4662);
  EXPECT_EQ(ST_RadioGetPanId(), 0xFFFF);
  // Switching back on does not restore it; message mode's b shows the radio's.
  std::string out = dialogue(M, {"q", "1\r", "b", "4663\r"});
  EXPECT_EQ(ST_RadioGetPanId(), 4663);
  EXPECT_NE(out.find("= 4663\r\nPAN ID: 0x1237\r\n\r\nPlease input!! >"), std::string::npos);
  out = dialogue(M, {"q", "0\r", "b", "4664\r"});
  EXPECT_NE(out.find("= 4664\r\nPAN ID: 0xFFFF\r\n\r\nPlease input!! >"), std::string::npos);
}

// Line rates from the rounded divisors of the 24 MHz clock.
constexpr uint32_t kBaud14400 = 24000000u / 1667;
constexpr uint32_t kBaud38400 = 24000000u / 625;
constexpr uint32_t kBaud230400 = 24000000u / 104;

TEST_F(ConsoleTest, SpeedChangeAnswersAtTheOldSpeedAndThenRunsAtTheNew) {
  imode = S;
  std::string before, early, late;
  sendAt(5, "o");
  sendAt(25, "3\r");
  // The answer is out 3 ms after the value: it went at 115200.
  host::scheduleAt(host::nowNs() + 28 * host::kNsPerMs, [&] { before = host::uartTakeOutput(); });
  // ? answers with the four characters of @>>>: 0.35 ms at 115200, 2.8 ms at 14400.
  sendAt(60, "?");
  host::scheduleAt(host::nowNs() + 62 * host::kNsPerMs, [&] { early = host::uartTakeOutput(); });
  host::scheduleAt(host::nowNs() + 66 * host::kNsPerMs, [&] { late = host::uartTakeOutput(); });
  sendAt(80, "s");
  formConfig();
  EXPECT_EQ(before, "@STA@>>>@>>>3\r\n@000@>>>");
  EXPECT_NE(early, "@>>>");
  EXPECT_EQ(early + late, "@>>>");
  EXPECT_EQ(SerialBrd, 14400u);
  EXPECT_EQ(host::uartBaud(), kBaud14400);
  EXPECT_EQ(ParaConf[PC_UART_BPS], 3);

  // Message mode: the success lines at the old speed, then 230400.
  uartInit(115200, 8, PARITY_NONE, 1);
  std::string out = dialogue(M, {"o", "8\r"});
  EXPECT_NE(out.find("= 8\r\nConfigration Succeeded!!\r\n\r\nPlease input!! >"), std::string::npos);
  EXPECT_EQ(SerialBrd, 230400u);
  EXPECT_EQ(host::uartBaud(), kBaud230400);
  // A rejected speed keeps the port as it is.
  dialogue(S, {"o", "11\r"});
  EXPECT_EQ(host::uartBaud(), kBaud230400);
  EXPECT_EQ(ParaConf[PC_UART_BPS], 7);
}

TEST_F(ConsoleTest, ReadLoadsThePageAndAppliesItsSpeed) {
  ParaConf[PC_UART_BPS] = 5;
  ParaConf[PC_CHANNEL] = 22;
  ParaConf[PC_TX_POWER] = 13;
  StStatus erase, write;
  paraConfFlashStore(&erase, &write);
  ASSERT_EQ(write, ST_SUCCESS);
  formCmd();
  // The answer leaves at 38400, after the ready mark at 115200.
  EXPECT_EQ(dialogue(S, {"r"}), "@STA@>>>@>>>@000@>>>@000@>>>");
  EXPECT_EQ(ParaConf[PC_UART_BPS], 5);
  EXPECT_EQ(SerialBrd, 38400u);
  EXPECT_EQ(host::uartBaud(), kBaud38400);
  EXPECT_EQ(ST_RadioGetChannel(), 22);
  EXPECT_EQ(ST_RadioGetPower(), -10);
}

TEST_F(ConsoleTest, WriteReportsTheFourthEraseAndTheFourthWrite) {
  struct Case {
    host::FlashOp op;
    int failures;
    const char* simple;
    const char* message;
  } cases[] = {
      {host::FlashOp::Erase, 3, "@>>>@000@>>>", "\r\nFlashROM Write Succeeded!!\r\n"},
      {host::FlashOp::Erase, 4, "@>>>@004@>>>@000@>>>",
       "\r\nFlashROM Erase Error!! [status=76]\r\nFlashROM Write Succeeded!!\r\n"},
      {host::FlashOp::Write, 3, "@>>>@000@>>>", "\r\nFlashROM Write Succeeded!!\r\n"},
      {host::FlashOp::Write, 4, "@>>>@006@>>>", "\r\nFlashROM Write Error!! [status=75]\r\n"},
  };
  for (const Case& c : cases) {
    uint8_t status =
        c.op == host::FlashOp::Erase ? ST_ERR_FLASH_ERASE_FAIL : ST_ERR_FLASH_PROG_FAIL;
    host::flashFailNext(c.op, status, c.failures);
    EXPECT_EQ(dialogue(S, {"w"}), std::string("@STA@>>>") + c.simple + "@000@>>>");
    host::flashFailNext(c.op, status, c.failures);
    std::string out = dialogue(M, {"w"});
    EXPECT_NE(out.find(std::string(" 0000 0000") + c.message + "\r\nPlease input!! >"),
              std::string::npos)
        << out;
  }
  // The page holds the record, little-endian.
  ParaConf[PC_DST_ADDR] = 0xBEEF;
  dialogue(S, {"w"});
  EXPECT_EQ(host::flashReadByte(0x0801FF08), 0xEF);
  EXPECT_EQ(host::flashReadByte(0x0801FF09), 0xBE);
}

TEST_F(ConsoleTest, StateDisplayLinesFollowTheValues) {
  struct Case {
    int8u slot;
    int16u value;
    const char* line;
  } cases[] = {
      {PC_BRD_MODE, 1, "[f]Bload Send Use             : Maruti Hop\r\n"},
      {PC_BRD_MODE, 5, "[f]Bload Send Use             : Not Use\r\n"},
      {PC_RSSI_THRESHOLD, 0, "[g]RSSI Recived Threshold     : 0dBm\r\n"},
      {PC_RSSI_THRESHOLD, 40, "[g]RSSI Recived Threshold     : -40dBm\r\n"},
      {PC_CRLF_OUT, 2, "[h]CR+LF output               : Output\r\n"},
      {PC_TIMER_CYCLE, 65534, "[j]Timet Handlet Cycle        : 65534*100ms\r\n"},
      {PC_SLEEP_MODE, 1, "[l]SleepMode                  : Timer Wake Up\r\n"},
      {PC_SLEEP_MODE, 3, "[l]SleepMode                  : Sleep Mode Not Use\n[n]"},
      {PC_SLEEP_MODE, 9, "[l]SleepMode                  : Sleep Mode Not Use\n[n]"},
      {PC_SLEEP_USE, 2, "[n]SleepMode USE            : Not Use\r\n"},
      {PC_UART_BPS, 9, "[o]UART bps                   : 9\r\n"},
      {PC_SLEEP_TIME, 65530, "[m]SleepTimerValue            : 16382500 (ms)\r\n"},
      {PC_TRANSFER_MODE, 7, "[x]Transfer Mode              : Discharge\r\n"},
  };
  for (const Case& c : cases) {
    formCmd();
    ParaConf[c.slot] = c.value;
    stateDisplay();
    std::string out = output();
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line << out;
  }
  struct Power {
    int16u level, boost;
    const char* line;
  } powers[] = {{0, 1, "[u]RF Tx-Power                : 7 dBm\r\n"},
                {10, 1, "[u]RF Tx-Power                : -3 dBm\r\n"},
                {46, 0, "[u]RF Tx-Power                : -43 dBm\r\n"},
                {0, 2, "[u]RF Tx-Power                : 3 dBm\r\n"}};
  for (const Power& p : powers) {
    ParaConf[PC_TX_POWER] = p.level;
    ParaConf[PC_TX_BOOST] = p.boost;
    stateDisplay();
    std::string out = output();
    EXPECT_NE(out.find(p.line), std::string::npos) << p.line << out;
  }
  // Lines a, b and c show what the radio holds, not the slots.
  ST_RadioSetChannel(20);
  ST_RadioSetPanId(0xABCD);
  ST_RadioSetNodeId(0x0102);
  stateDisplay();
  std::string out = output();
  EXPECT_NE(out.find("[a]CH-No(DEC)                 : 20\r\n"
                     "[b]PAN ID                     : 43981(0xABCD)\r\n"
                     "[c]SRC-Address                : 258(0x0102)\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ParaConf[PC_CHANNEL], 11);
}

TEST_F(ConsoleTest, StartEndsTheConsoleIntoTheDataPhase) {
  // The whole start-up: window, mode question, a dialogue, s.
  sendAt(100, "\r");
  sendAt(200, "1\r");
  sendAt(300, "e");
  sendAt(310, "65535\r");
  sendAt(320, "t");
  sendAt(330, "7\r");
  sendAt(340, "o");
  sendAt(350, "5\r");
  sendAt(400, "s");
  // After s the ring belongs to the data phase: these bytes make no answer.
  sendAt(450, "?\r");
  EXPECT_EQ(runFirmwareUntil(600), host::Stop::RunForElapsed);
  std::string out = output();
  const std::string tail = "65535\r\n@000@>>>@>>>7\r\n@000@>>>@>>>5\r\n@000@>>>@000@>>>";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out.find("auto start"), std::string::npos);
  // Custom_Config applied the record and the broadcast rule; start-up went on.
  EXPECT_EQ(ParaConf[PC_RETRY], 1);
  EXPECT_EQ(SerialBrd, 38400u);
  EXPECT_EQ(host::uartBaud(), kBaud38400);
  EXPECT_EQ(radioPowerState, ST_RADIO_POWER_MODE_RX_ON);
  EXPECT_TRUE(ST_RadioAutoAckEnabled());
  // The bytes typed after s went out over the radio, to the broadcast address.
  std::vector<std::vector<uint8_t>> sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  std::string frame(sent[0].begin(), sent[0].end());
  EXPECT_NE(frame.find("?\r"), std::string::npos);
}

}  // namespace
