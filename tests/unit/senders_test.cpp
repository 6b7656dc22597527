/*
 * Checks the three senders that turn host bytes from the UART ring into radio frames: SendPKT2 and
 * SendPKT2F cut a plain byte stream into chunks, while SendPKT2FP parses a framed host format.
 * Each test injects bytes, lets simulated time pass so they reach the ring, calls a sender
 * directly and inspects the captured frames, the console text and the time spent. A queued
 * acknowledgement ends the send wait early; without one a pass can take the full 100 ms.
 */
#include <string>

#include "kestrelwaves.h"
#include "link_fixture.h"

namespace {

class SenderTest : public LinkTest {
 protected:
  // Host bytes, arrived in the ring.
  void hostSends(const std::string& bytes) {
    host::uartInject(bytes);
    // The bytes arrive over simulated time, so the run grows with the input: 250 bytes get
    // runFor(26). A sender called too soon would see only part of them.
    runFor(1 + (int64_t)bytes.size() / 10);
  }
  // Strips the 24 bytes before the data and the two after it. For three data bytes the captured
  // frame is 29 long, and its first byte reads 28 because it doesn't count itself.
  static Bytes payloadOf(const Bytes& f) { return Bytes(f.begin() + 24, f.end() - 2); }
};

TEST_F(SenderTest, RingBytesLeaveInChunksOfTheModesLargestFrame) {
  struct Case {
    int16u mode;
    void (*sender)();
    std::vector<size_t> sizes;
  } cases[] = {{0, SendPKT2, {100, 100, 50}}, {1, SendPKT2F, {92, 92, 66}}};
  std::string input;
  // Because 7 is odd, the 250 values are all different, so a lost, repeated or swapped chunk shows
  // in the comparison. 0x00 (i = 0) and 0xFF (i = 73) are among them and must pass as plain data.
  for (int i = 0; i < 250; i++) input += (char)(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The fixture runs once per test, not once per case, so the module is restarted here.
    // Parameters are set after this, as a restart would undo them.
    powerOn(host::Config{});
    LinkTest::SetUp();
    ParaConf[PC_TRANSFER_MODE] = c.mode;
    for (size_t i = 0; i < c.sizes.size(); i++) host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
    hostSends(input);
    int8u seq = currSeqNum;
    // One pass sends at most one frame. Three passes empty the ring, and the fourth must add
    // nothing.
    for (int pass = 0; pass < 4; pass++) c.sender();
    auto sent = host::radioTakeTransmitted();
    ASSERT_EQ(sent.size(), c.sizes.size());
    std::string carried;
    for (size_t i = 0; i < sent.size(); i++) {
      const Bytes& f = sent[i];
      EXPECT_EQ(f[0], c.sizes[i] + 25);
      EXPECT_EQ(f[16], c.sizes[i]);
      // The number is raised before it is used, and the cast lets it wrap from 255 to 0.
      EXPECT_EQ(f[3], (int8u)(seq + 1 + i));
      // Addresses go low byte first: PAN 0x1234, destination 0x00FF, source 0x0001.
      EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 16),
                Bytes({0x61, 0x88, f[3], 0x34, 0x12, 0xFF, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                       2, 1}));
      Bytes data = payloadOf(f);
      carried.append(data.begin(), data.end());
    }
    EXPECT_EQ(carried, input);
    EXPECT_EQ(uartInPtr, 0u);
    EXPECT_EQ(output(), "");
  }
}

TEST_F(SenderTest, SendWaitEndsOnTheOutcomeOrAfter100Ms) {
  struct Case {
    const char* name;
    int16u dst;
    bool acked;
    int64_t minMs, maxMs;
  } cases[] = {
      {"acknowledged unicast ends early", 0x0002, true, 0, 10},
      {"broadcast waits the full time", 0xFFFF, false, 99, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    LinkTest::SetUp();
    ParaConf[PC_DST_ADDR] = c.dst;
    if (c.acked)
      host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
    hostSends("hello");
    int64_t t0 = host::nowNs();
    SendPKT2();
    // The division drops fractions of a millisecond, which is why the bounds for the full wait
    // start at 99.
    int64_t took = (host::nowNs() - t0) / host::kNsPerMs;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(DataSendOK, 0);
    EXPECT_EQ(host::radioTakeTransmitted().size(), 1u);
  }
}

TEST_F(SenderTest, EmptyRingSendsNothingAndDoesNotWait) {
  // A pass without data must not use up a sequence number, or receivers would see a gap.
  int8u seq = currSeqNum;
  int64_t t0 = host::nowNs();
  SendPKT2();
  SendPKT2F();
  EXPECT_LT(host::nowNs() - t0, host::kNsPerMs);
  EXPECT_EQ(currSeqNum, seq);
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
}

// When the ring holds fewer bytes than claimed, both length fields carry what
// was really copied, and a copy of nothing sends nothing.
TEST_F(SenderTest, OverrunRingSendsOnlyTheBytesReallyCopied) {
  const std::string kRecovery =
      "UART latest pointer(rxHead) is the same as a UART Reading pointer(rxRdptr).\r\n";
  hostSends("abc");
  // The counter claims five bytes while three exist. The copy stops at the third, prints the
  // recovery text, and both length fields follow the copied count.
  uartInPtr = 5;
  host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  SendPKT2();
  auto sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 3 + 25);
  EXPECT_EQ(sent[0][16], 3);
  EXPECT_EQ(payloadOf(sent[0]), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(output(), kRecovery);

  int8u seq = currSeqNum;
  uartInPtr = 5;  // nothing new in the ring: the recovery fires at the first byte
  SendPKT2();
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
  EXPECT_EQ(currSeqNum, seq);
  EXPECT_EQ(output(), kRecovery);
}

// Puts the module in host-frame mode. The mode is set before SendPKT2FT_init because that call
// leaves the ring alone in the default mode, as the last test here shows.
class FrameModeTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    ParaConf[PC_TRANSFER_MODE] = 2;
    ParaConf[PC_RETRY] = 1;
    imode = 1;  // drops of unanswered unicasts stay silent
    SendPKT2FT_init();
  }
  // 0xFF is also legal input, so the two bytes alone prove nothing; rxHead back at 0 is needed
  // too.
  static bool ringIsReset() { return rxQ[0] == 0xFF && rxQ[1] == 0xFF && rxHead == 0; }
};

// A host frame is "@@", a length byte, destination and course with the high byte first, then the
// data. In the second case 12 34 becomes 34 12 on air, while the course 00 05 keeps its order and
// appears twice. The step byte is 1 when either course byte is 0xFF, otherwise 2. The first header
// byte is 0x61 for unicast and 0x41 for broadcast, the difference being the acknowledgement
// request bit.
TEST_F(FrameModeTest, HostFrameBecomesOneRadioFrame) {
  struct Case {
    const char* name;
    // Inputs holding zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero.
    std::string input;
    int16u paraDst;
    Bytes header;  // expected frame bytes 1, 6, 7 and 10 to 14
    std::string data;
  } cases[] = {
      {"destination 0 means PC_DST_ADDR, 0xFF course byte gives step 1",
       std::string("@@\x03\x00\x00\xFF\xFF", 7) + "abc",
       0x00FF,
       {0x61, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1},
       "abc"},
      {"own destination and course",
       std::string("@@\x02\x12\x34\x00\x05", 7) + "xy",
       0x00FF,
       {0x61, 0x34, 0x12, 0x00, 0x05, 0x00, 0x05, 2},
       "xy"},
      {"course 0x00FF gives step 1",
       std::string("@@\x01\x12\x34\x00\xFF", 7) + "q",
       0x00FF,
       {0x61, 0x34, 0x12, 0x00, 0xFF, 0x00, 0xFF, 1},
       "q"},
      {"0x00FF is not broadcast",
       std::string("@@\x01\x00\xFF\x12\x34", 7) + "z",
       0x0005,
       {0x61, 0xFF, 0x00, 0x12, 0x34, 0x12, 0x34, 2},
       "z"},
      {"broadcast asks no acknowledgement",
       std::string("@@\x01\xFF\xFF\x12\x34", 7) + "z",
       0x0005,
       {0x41, 0xFF, 0xFF, 0x12, 0x34, 0x12, 0x34, 2},
       "z"},
      {"destination 0 follows a broadcast PC_DST_ADDR",
       std::string("@@\x01\x00\x00\x12\x34", 7) + "z",
       0xFFFF,
       {0x41, 0xFF, 0xFF, 0x12, 0x34, 0x12, 0x34, 2},
       "z"},
      {"0xFF is data in the destination's high byte and in the data",
       std::string("@@\x02\xFF\x12\x00\x05\xFF\xFF", 9),
       0x0005,
       {0x61, 0x12, 0xFF, 0x00, 0x05, 0x00, 0x05, 2},
       "\xFF\xFF"},
      {"0xFF in the course's high byte gives step 1",
       std::string("@@\x01\x12\x34\xFF\x00", 7) + "q",
       0x0005,
       {0x61, 0x34, 0x12, 0xFF, 0x00, 0xFF, 0x00, 1},
       "q"},
      {"92 data bytes, what follows is discarded",
       std::string("@@\x5C\x00\x00\x00\x07", 7) + std::string(92, 'd') + "tail",
       0x0009,
       {0x61, 0x09, 0x00, 0x00, 0x07, 0x00, 0x07, 2},
       std::string(92, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    SetUp();
    ParaConf[PC_DST_ADDR] = c.paraDst;
    hostSends(c.input);
    SendPKT2FP();
    auto sent = host::radioTakeTransmitted();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    EXPECT_EQ(Bytes({f[1], f[6], f[7], f[10], f[11], f[12], f[13], f[14]}), c.header);
    EXPECT_EQ(f[0], c.data.size() + 25);
    EXPECT_EQ(f[16], c.data.size());
    EXPECT_EQ(FmSendSize, c.data.size());
    EXPECT_EQ(payloadOf(f), Bytes(c.data.begin(), c.data.end()));
    EXPECT_TRUE(ringIsReset());
    // The reset after a sent frame drops the rest of the ring, so "tail" in the last case can't be
    // taken for a new frame.
    SendPKT2FP();
    EXPECT_TRUE(host::radioTakeTransmitted().empty());
    EXPECT_EQ(output(), "");
  }
}

// Valid lengths are 1 to 92; 0, 93 and 0xFF empty the ring without a message. A wrong "@" prints
// the error and empties it too, but a wrong first byte returns at once while a wrong second one
// still spends the wait. Incomplete input keeps its bytes, so the rest can follow.
TEST_F(FrameModeTest, BadOrIncompleteHostInputIsRejectedOrWaitedOn) {
  struct Case {
    const char* name;
    std::string input;
    const char* printed;
    bool reset;  // the ring is emptied
    bool waits;  // the pass spends the 100 ms send wait
  } cases[] = {
      {"data length 0", std::string("@@\x00", 3), "", true, true},
      {"data length 93", std::string("@@\x5D", 3), "", true, true},
      {"first byte not @", "X@@", "@002@>>>", true, false},
      {"second byte not @", "@X", "@002@>>>", true, true},
      {"lone @", "@", "", false, true},
      {"header incomplete", "@@", "", false, true},
      {"data incomplete", std::string("@@\x03\x00\x00\xFF\xFF", 7) + "ab", "", false, true},
      {"empty ring", "", "", true, false},
      // 0xFF is a received byte like any other: where "@" belongs it is a bad start.
      {"first byte 0xFF", std::string("\xFF@@\x01\x00\x00\xFF\xFFz", 10), "@002@>>>", true, false},
      {"second byte 0xFF", "@\xFF", "@002@>>>", true, true},
      {"data length 0xFF", "@@\xFF", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    SetUp();
    hostSends(c.input);
    int64_t t0 = host::nowNs();
    SendPKT2FP();
    int64_t took = (host::nowNs() - t0) / host::kNsPerMs;
    EXPECT_EQ(output(), c.printed);
    // The empty-ring case expects true because SetUp has already left the ring in its reset state.
    EXPECT_EQ(ringIsReset(), c.reset);
    EXPECT_EQ(took >= 99, c.waits) << took;
    EXPECT_LE(took, 101);
    EXPECT_TRUE(host::radioTakeTransmitted().empty());
  }
}

// Length 3 needs ten bytes in all. With nine the pass leaves them in place, and the next pass
// parses again from the first "@".
TEST_F(FrameModeTest, HostFrameArrivingInPiecesIsSentOnceComplete) {
  hostSends(std::string("@@\x03\x00\x00\xFF\xFF", 7) + "ab");
  SendPKT2FP();
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
  hostSends("c");
  SendPKT2FP();
  auto sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(payloadOf(sent[0]), Bytes({'a', 'b', 'c'}));
  // The next host frame starts again at the first byte of the ring.
  hostSends(std::string("@@\x01\x00\x00\xFF\xFF", 7) + "d");
  SendPKT2FP();
  sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(payloadOf(sent[0]), Bytes({'d'}));
}

TEST_F(SenderTest, FrameModeResetOnlyInFrameMode) {
  hostSends("abc");
  SendPKT2FT_init();
  EXPECT_EQ(rxHead, 3);
  EXPECT_EQ(rxQ[0], 'a');
}

}  // namespace
