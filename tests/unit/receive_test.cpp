#include <string>

#include "history.h"
#include "kestrelwaves.h"
#include "link_fixture.h"
#include "mac_frame.h"
#include "models.h"
#include "reference_frame.h"
#include "zep.h"

namespace {

// A frame as a peer puts it on the air (frame control first, no FCS).
struct Peer {
  int16u dst = 0x0001;  // the node under test
  int16u src = 0x0A05;
  int16u pan = 0x1234;
  int8u fcf0 = 0x61;
  int8u seq = 0x40;
  int16u course1 = 0xFFFF;
  int16u course2 = 0xFFFF;
  int8u step = 2;
  int8u hop = 1;
  std::string data = "hello";
  int dataLengthField = -1;  // -1: the real length

  Bytes frame() const {
    Bytes f = reference::macHeader(fcf0, seq, pan, dst, src);
    const Bytes link = {(uint8_t)(course1 >> 8),
                        (uint8_t)course1,
                        (uint8_t)(course2 >> 8),
                        (uint8_t)course2,
                        step,
                        hop,
                        (uint8_t)(dataLengthField < 0 ? data.size() : dataLengthField),
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0};
    f.insert(f.end(), link.begin(), link.end());
    for (char c : data) f.push_back((uint8_t)c);
    return f;
  }
};

class ReceiveTest : public LinkTest {
 protected:
  // The frame arrives, then one receive pass runs.
  std::string receive(const Bytes& frame, int8s rssi = -40, void (*pass)() = processRxPacket) {
    host::radioInjectFrame(frame, rssi);
    halInternalResetWatchDog();  // an interrupt point: the callback fills the slot
    EXPECT_EQ(rxFramesWaiting(), 1);
    pass();
    EXPECT_EQ(rxFramesWaiting(), 0);
    return output();
  }
  std::string receiveF(const Bytes& frame, int8s rssi = -40) {
    return receive(frame, rssi, processRxPacketF);
  }
  static Bytes withoutFcs(const Bytes& sent) { return Bytes(sent.begin() + 1, sent.end() - 2); }
};

struct FilterCase {
  const char* name;
  Peer peer;
  int8s rssi;
  int16u brdMode, srcOut, crlf, threshold;
  std::string printed;
};

TEST_F(ReceiveTest, DischargePassFiltersAndWritesThePayload) {
  Peer other;
  other.dst = 0x0002;
  Peer notBroadcast;
  notBroadcast.dst = 0x12FF;
  Peer broadcast;
  broadcast.dst = 0xFFFF;
  Peer zeroByte;
  zeroByte.data = std::string("a\0b", 3);
  Peer toOwnSimple;
  toOwnSimple.step = 3;
  const FilterCase cases[] = {
      {"for this node", Peer{}, -40, 0, 0, 0, 0, "hello"},
      {"source and line end", Peer{}, -40, 0, 1, 1, 0, "a05,hello\r\n"},
      {"zero bytes are written raw", zeroByte, -40, 0, 0, 0, 0, std::string("a\0b", 3)},
      {"for another node", other, -40, 0, 0, 0, 0, ""},
      {"0x12FF is not broadcast", notBroadcast, -40, 0, 0, 0, 0, ""},
      {"broadcast, no source", broadcast, -40, 0, 1, 1, 0, "hello\r\n"},
      {"broadcast in multi-hop", broadcast, -40, 1, 0, 0, 0, "hello"},
      {"multi-hop delivers without source", Peer{}, -40, 1, 1, 0, 0, "hello"},
      {"multi-hop delivery ends its line", Peer{}, -40, 1, 1, 1, 0, "hello\r\n"},
      {"course mode only delivers here", toOwnSimple, -40, 2, 0, 0, 0, "hello"},
      {"course mode writes source and line end", Peer{}, -40, 2, 1, 1, 0, "a05,hello\r\n"},
      {"mode 3 delivers as mode 0", Peer{}, -40, 3, 1, 1, 0, "a05,hello\r\n"},
      {"mode 3 relays nothing", other, -40, 3, 1, 1, 0, ""},
      // Only 1 switches an output on.
      {"source and line end at 2", Peer{}, -40, 0, 2, 2, 0, "hello"},
      {"broadcast line end at 2", broadcast, -40, 0, 0, 2, 0, "hello"},
      {"multi-hop line end at 2", Peer{}, -40, 1, 0, 2, 0, "hello"},
      {"threshold 60 at -61 dBm", Peer{}, -61, 0, 0, 0, 60, "hello"},
      {"threshold 60 at -62 dBm", Peer{}, -62, 0, 0, 0, 60, ""},
      {"threshold 98 at 0 dBm", Peer{}, 0, 0, 0, 0, 98, ""},
      {"no threshold at 0 dBm", Peer{}, 0, 0, 0, 0, 0, "hello"},
  };
  int8u seq = 0x40;  // every case a frame of its own: a repeat would be dropped
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = c.peer;
    peer.seq = seq++;
    ParaConf[PC_BRD_MODE] = c.brdMode;
    ParaConf[PC_SRC_OUT] = c.srcOut;
    ParaConf[PC_CRLF_OUT] = c.crlf;
    ParaConf[PC_RSSI_THRESHOLD] = c.threshold;
    ParaConf[PC_RSSI_OUT] = 1;  // no effect in Discharge mode
    EXPECT_EQ(receive(peer.frame(), c.rssi), c.printed);
  }
  EXPECT_EQ(SimpleHEAD[0], 0x12);
  EXPECT_EQ(SimpleHEAD[1], 0x34);
  EXPECT_EQ(SimpleHEAD[2], 0x00);
  EXPECT_EQ(SimpleHEAD[3], 0x01);
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
}

// The slot keeps what a longer earlier frame left; a short or lying frame must
// not bring those bytes out.
TEST_F(ReceiveTest, FrameThatDoesNotHoldItsDataIsDropped) {
  ParaConf[PC_CRLF_OUT] = 1;
  Peer longer;
  longer.dst = 0xFFFF;
  longer.data = std::string(60, 'S');
  EXPECT_EQ(receive(longer.frame()), std::string(60, 'S') + "\r\n");

  Peer lying = longer;
  lying.data = "ab";
  lying.dataLengthField = 60;
  EXPECT_EQ(receive(lying.frame()), "");
  for (size_t cut : {9u, 12u, 16u, 22u}) {
    Bytes f = longer.frame();
    f.resize(cut);  // length byte 9 to 22
    EXPECT_EQ(receive(f), "") << cut;
  }
  Peer empty = longer;
  empty.data = "";
  EXPECT_EQ(receive(empty.frame()), "\r\n");  // a whole header with no data is a frame
  Peer extra = longer;
  extra.data = "abcd";
  extra.dataLengthField = 2;
  EXPECT_EQ(receive(extra.frame()), "ab\r\n");
}

TEST_F(ReceiveTest, FramesWaitInTheQueueAndPassesTakeOneAtATime) {
  Peer first, second;
  second.data = "second";
  host::radioInjectFrame(first.frame(), -40);
  host::radioInjectFrame(second.frame(), -40);
  runFor(2);
  processRxPacket();
  EXPECT_EQ(output(), "hello");
  processRxPacket();
  EXPECT_EQ(output(), "second");
  activeInNetwork = FALSE;
  host::radioInjectFrame(first.frame(), -40);
  runFor(2);
  EXPECT_EQ(rxFramesWaiting(), 0);
}

struct RelayCase {
  const char* name;
  Peer peer;
  void (*pass)();
  int16u brdMode;
  bool relayed;
  Bytes changes;  // offset in the frame (frame control first), new value, ...
};

TEST_F(ReceiveTest, RelaysCopyTheFrameWithTheirChanges) {
  Peer hop3;
  hop3.dst = 0x0002;
  hop3.hop = 3;
  Peer hop1 = hop3, hop0 = hop3, own = hop3;
  hop1.hop = 1;
  hop0.hop = 0;
  own.src = 0x0001;
  Peer seq255 = hop3;
  seq255.seq = 255;
  Peer step2;
  step2.course2 = 0x1234;
  step2.course1 = 0x5678;
  step2.hop = 0;
  Peer step3 = step2;
  step3.step = 3;
  Peer fromDischarge;  // step 2, course 0xFFFF
  Peer step2Other = step2;
  step2Other.dst = 0x0002;
  Peer step0 = step2, step4 = step2;
  step0.step = 0;
  step4.step = 4;
  const RelayCase cases[] = {
      {"multi-hop keeps sequence and source", hop3, processRxPacket, 1, true, {14, 2}},
      {"multi-hop hop 1", hop1, processRxPacket, 1, false, {}},
      {"multi-hop hop 0", hop0, processRxPacket, 1, false, {}},
      {"multi-hop own frame", own, processRxPacket, 1, false, {}},
      {"multi-hop outside mode 1", hop3, processRxPacket, 0, false, {}},
      {"multi-hop F raises the sequence", hop3, processRxPacketF, 1, true, {2, 0x41, 14, 2}},
      {"multi-hop F sequence wraps", seq255, processRxPacketF, 1, true, {2, 0, 14, 2}},
      {"course step 2 to course address 2",
       step2,
       processRxPacketF,
       2,
       true,
       {2, 0x41, 5, 0x34, 6, 0x12, 7, 0x01, 8, 0x00, 13, 1}},
      {"course step 3 to course address 1",
       step3,
       processRxPacketF,
       2,
       true,
       {2, 0x41, 5, 0x78, 6, 0x56, 7, 0x01, 8, 0x00, 13, 2}},
      {"Discharge frame relayed to 0xFFFF, still asking an ack",
       fromDischarge,
       processRxPacketF,
       2,
       true,
       {2, 0x41, 5, 0xFF, 6, 0xFF, 7, 0x01, 8, 0x00, 13, 1}},
      {"course step for another node", step2Other, processRxPacketF, 2, false, {}},
      {"course step 0", step0, processRxPacketF, 2, false, {}},
      {"course step 4", step4, processRxPacketF, 2, false, {}},
      {"course in Discharge mode", step2, processRxPacket, 2, false, {}},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    LinkTest::SetUp();
    ParaConf[PC_BRD_MODE] = c.brdMode;
    ParaConf[PC_RETRY] = 1;
    ParaConf[PC_DST_ADDR] = 0xFFFF;  // a dropped copy prints nothing
    Bytes frame = c.peer.frame();
    int8u seq = currSeqNum;
    int64_t t0 = host::nowNs();
    receive(frame, -40, c.pass);
    int64_t took = (host::nowNs() - t0) / host::kNsPerMs;
    auto sent = host::radioTakeTransmitted();
    if (!c.relayed) {
      EXPECT_TRUE(sent.empty());
      EXPECT_LT(took, 2);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], c.peer.data.size() + 25);
    Bytes expected = frame;
    for (size_t i = 0; i + 1 < c.changes.size(); i += 2) expected[c.changes[i]] = c.changes[i + 1];
    EXPECT_EQ(withoutFcs(sent[0]), expected);
    EXPECT_GE(took, 99);         // the relay wait keeps the full time
    EXPECT_EQ(currSeqNum, seq);  // relays never use the node's own sequence
  }
}

TEST_F(ReceiveTest, NoRelayedCopyIsLongerThan127Bytes) {
  ParaConf[PC_BRD_MODE] = 1;
  ParaConf[PC_RETRY] = 1;
  ParaConf[PC_DST_ADDR] = 0xFFFF;
  Peer peer;
  peer.dst = 0x0002;
  peer.hop = 2;
  peer.data = std::string(102, 'x');  // copy of length 127
  receive(peer.frame());
  auto sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 127);
  peer.data = std::string(103, 'x');  // a radio that hands over 126 bytes
  receive(peer.frame());
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
}

TEST_F(ReceiveTest, FramePassWritesTheSelectedHeaderWithCtsHigh) {
  Peer peer;
  peer.src = 0x0102;
  Peer lastStep = peer;
  lastStep.step = 1;
  const std::string raw = std::string("\x05\xC4\x12\x34\x01\x02", 6);
  struct Case {
    Peer peer;
    int16u brdMode;
    int16u rssiOut;
    int8s rssi;
    int16u crlf;
    std::string printed;
  } cases[] = {
      {peer, 0, 0, -40, 0, "hello"},
      {peer, 0, 3, -40, 0, "hello"},
      {peer, 0, 1, -60, 1, raw + "hello\r\n"},
      {peer, 0, 0x0101, -60, 0, raw + "hello"},
      {peer, 0, 2, -60, 0, "Len=5 RSSI=-59 PAN=1234 Recive Address=12Data=hello"},
      {peer, 0, 2, -1, 0, "Len=5 RSSI=-0 PAN=1234 Recive Address=12Data=hello"},
      {peer, 0, 0, -40, 2, "hello"},  // only 1 ends the line
      {peer, 1, 1, -60, 1, raw + "hello\r\n"},
      {peer, 1, 0, -40, 2, "hello"},
      {lastStep, 2, 1, -60, 1, raw + "hello\r\n"},
      {lastStep, 2, 0, -40, 2, "hello"},
      {peer, 3, 1, -60, 1, raw + "hello\r\n"},
  };
  ParaConf[PC_SRC_OUT] = 1;  // no effect in these modes
  int8u seq = 0x40;          // every case a frame of its own
  for (const Case& c : cases) {
    Peer peer = c.peer;
    peer.seq = seq++;
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.brdMode << " header " << c.rssiOut << " line end " << c.crlf);
    ParaConf[PC_BRD_MODE] = c.brdMode;
    ParaConf[PC_RSSI_OUT] = c.rssiOut;
    ParaConf[PC_CRLF_OUT] = c.crlf;
    host::gpioTakeChanges(1u << 11);
    EXPECT_EQ(receiveF(peer.frame(), c.rssi), c.printed);
    EXPECT_EQ(host::gpioTakeChanges(1u << 11), 1u << 11);  // raised for the delivery
    EXPECT_FALSE(host::gpioLevel(11));                     // and lowered after it
  }
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
  ParaConf[PC_BRD_MODE] = 0;
  ParaConf[PC_CRLF_OUT] = 0;
  Peer pan;
  pan.pan = 0x0112;
  pan.dst = 0xFFFF;  // broadcasts get the header too
  ParaConf[PC_RSSI_OUT] = 2;
  EXPECT_EQ(receiveF(pan.frame(), -40), "Len=5 RSSI=-39 PAN=112 Recive Address=a5Data=hello");
  Peer other;
  other.dst = 0x0002;
  host::gpioTakeChanges(1u << 11);
  EXPECT_EQ(receiveF(other.frame()), "");
  EXPECT_EQ(host::gpioTakeChanges(1u << 11), 0u);
}

TEST_F(ReceiveTest, CtsIsHighWhileTheFrameIsWritten) {
  class Probe : public host::Device {
   public:
    bool sawHigh = false;
    void advance(int64_t) override { sawHigh = sawHigh || host::gpioLevel(11); }
  } probe;
  host::registerDevice(&probe);
  Peer peer;
  host::radioInjectFrame(peer.frame(), -40);
  runFor(1);
  EXPECT_FALSE(probe.sawHigh);
  processRxPacketF();
  host::unregisterDevice(&probe);
  EXPECT_TRUE(probe.sawHigh);
  EXPECT_FALSE(host::gpioLevel(11));
  EXPECT_EQ(output(), "hello");
}

// The receive queue with the radio acknowledging, on a fake air that counts
// the acknowledgements the module sends.
class ReceiveQueueTest : public ReceiveTest {
 protected:
  int acks = 0;
  void SetUp() override {
    ReceiveTest::SetUp();
    acks = 0;
    host::airSetFake([this](const Bytes& bytes) {
      zep::Data d;
      if (zep::parse(bytes.data(), bytes.size(), &d, nullptr) == zep::Kind::Data &&
          mac::isAck(d.psdu.data(), d.psdu.size()))
        acks++;
    });
    ST_RadioEnableAddressFiltering(TRUE);
    ST_RadioEnableAutoAck(TRUE);
    ST_RadioEnableReceiveCrc(TRUE);
  }
  static Peer numbered(int i, size_t size = 8) {
    Peer p;
    p.seq = (int8u)(0x40 + i);
    p.data = std::string(size, (char)('a' + i));
    return p;
  }
  // Runs receive passes until the queue is empty.
  static void drain() {
    for (int i = 0; i < 2 * RX_FRAME_QUEUE_SIZE && rxFramesWaiting() != 0; i++) processRxPacket();
  }
};

// The second frame comes while the first is still being written to the host
// (100 bytes take 8.7 ms at 115200 bit/s).
TEST_F(ReceiveQueueTest, FramesCloseTogetherAreBothWritten) {
  for (int64_t gapMs : {6, 9, 12}) {
    SCOPED_TRACE(gapMs);
    powerOn(host::Config{});
    SetUp();
    Peer first = numbered(0, 100), second = numbered(1, 100);
    host::radioInjectFrame(first.frame(), -40);
    runFor(1);
    host::scheduleAt(host::nowNs() + (gapMs - 1) * host::kNsPerMs,
                     [second] { host::radioInjectFrame(second.frame(), -40); });
    processRxPacket();
    runFor(gapMs);
    drain();
    EXPECT_EQ(output(), first.data + second.data);
    EXPECT_EQ(acks, 2);
  }
}

// A full queue acknowledges nothing; the sender's retry of what it dropped is
// taken as soon as a place frees, and everything comes out oldest first.
TEST_F(ReceiveQueueTest, FullQueueStopsAcknowledgingUntilAPlaceFrees) {
  std::string expected;
  for (int i = 0; i < RX_FRAME_QUEUE_SIZE; i++) {
    EXPECT_TRUE(ST_RadioAutoAckEnabled());
    host::radioInjectFrame(numbered(i).frame(), -40);
    runFor(1);
    expected += numbered(i).data;
  }
  EXPECT_EQ(acks, RX_FRAME_QUEUE_SIZE);
  EXPECT_EQ(rxFramesWaiting(), RX_FRAME_QUEUE_SIZE);
  EXPECT_FALSE(ST_RadioAutoAckEnabled());
  Peer late = numbered(RX_FRAME_QUEUE_SIZE);
  host::radioInjectFrame(late.frame(), -40);
  runFor(1);
  EXPECT_EQ(acks, RX_FRAME_QUEUE_SIZE);  // dropped unacknowledged
  EXPECT_EQ(rxFramesWaiting(), RX_FRAME_QUEUE_SIZE);
  processRxPacket();
  EXPECT_TRUE(ST_RadioAutoAckEnabled());
  host::radioInjectFrame(late.frame(), -40);  // the retry
  runFor(1);
  EXPECT_EQ(acks, RX_FRAME_QUEUE_SIZE + 1);
  drain();
  EXPECT_EQ(output(), expected + late.data);
  EXPECT_TRUE(ST_RadioAutoAckEnabled());
}

// During the console the radio does not acknowledge; a queue that fills and
// empties then must not turn the acknowledgement on.
TEST_F(ReceiveQueueTest, AcknowledgementOffStaysOffThroughAFullQueue) {
  ST_RadioEnableAutoAck(FALSE);
  for (int i = 0; i <= RX_FRAME_QUEUE_SIZE; i++) {
    host::radioInjectFrame(numbered(i).frame(), -40);
    runFor(1);
  }
  drain();
  EXPECT_FALSE(ST_RadioAutoAckEnabled());
  EXPECT_EQ(acks, 0);
}

// A relay keeps the main loop for its full wait; frames that come meanwhile
// wait in the queue and are written afterwards.
TEST_F(ReceiveQueueTest, FramesDuringARelayWaitWaitInTheQueue) {
  ParaConf[PC_BRD_MODE] = RELAY_MULTI_HOP;
  ParaConf[PC_RETRY] = 1;
  ParaConf[PC_DST_ADDR] = 0xFFFF;  // a dropped copy prints nothing
  Peer relayed = numbered(0);
  relayed.dst = 0x0002;
  relayed.hop = 3;
  Peer mine1 = numbered(1), mine2 = numbered(2);
  host::radioInjectFrame(relayed.frame(), -40);
  runFor(1);
  host::scheduleAt(host::nowNs() + 20 * host::kNsPerMs,
                   [mine1] { host::radioInjectFrame(mine1.frame(), -40); });
  host::scheduleAt(host::nowNs() + 60 * host::kNsPerMs,
                   [mine2] { host::radioInjectFrame(mine2.frame(), -40); });
  int64_t t0 = host::nowNs();
  processRxPacket();
  EXPECT_GE((host::nowNs() - t0) / host::kNsPerMs, 99);
  EXPECT_EQ(host::radioTakeTransmitted().size(), 1u);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(rxFramesWaiting(), 2);
  drain();
  EXPECT_EQ(output(), mine1.data + mine2.data);
}

// CTS stays high while the header and data go out at the line rate: it falls
// when the last character is in the UART, with at most two still leaving.
TEST_F(ReceiveTest, CtsIsHeldForTheWriteAtTheLineRate) {
  class Probe : public host::Device {
   public:
    int64_t rise = -1, fall = -1;
    void advance(int64_t now) override {
      bool high = host::gpioLevel(11);
      if (high && rise < 0)
        rise = now;
      if (!high && rise >= 0 && fall < 0)
        fall = now;
    }
  } probe;
  ParaConf[PC_RSSI_OUT] = 2;
  ParaConf[PC_CRLF_OUT] = 1;
  Peer peer;
  peer.data = std::string(60, 'x');
  host::radioInjectFrame(peer.frame(), -40);
  runFor(1);
  host::registerDevice(&probe);
  processRxPacketF();
  host::unregisterDevice(&probe);
  const int64_t n = (int64_t)output().size();
  const int64_t byteNs = 10 * 208 * 1000 / 24;  // ten bits at 24 MHz / 208
  ASSERT_GE(probe.fall, 0);
  EXPECT_GE(probe.fall - probe.rise, (n - 2) * byteNs) << n;
  EXPECT_LE(probe.fall - probe.rise, n * byteNs) << n;
}

// A frame whose acknowledgement was lost comes again: the radio acknowledges
// the repeat, so its sender stops, and the host gets the data once. A new
// number, or the same frame after the history's age, is new.
TEST_F(ReceiveQueueTest, RepeatIsAcknowledgedButWrittenOnce) {
  struct Case {
    const char* name;
    void (*pass)();
    int16u brdMode;
    int16u dst;
  } cases[] = {
      {"Discharge", processRxPacket, RELAY_NONE, 0x0001},
      {"Discharge multi-hop", processRxPacket, RELAY_MULTI_HOP, 0x0001},
      {"Discharge broadcast", processRxPacket, RELAY_NONE, 0xFFFF},
      {"Frame", processRxPacketF, RELAY_NONE, 0x0001},
      {"Frame multi-hop", processRxPacketF, RELAY_MULTI_HOP, 0x0001},
      {"Frame course", processRxPacketF, RELAY_COURSE, 0x0001},
      {"Frame broadcast", processRxPacketF, RELAY_NONE, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    SetUp();
    ParaConf[PC_BRD_MODE] = c.brdMode;
    Peer peer = numbered(0);
    peer.dst = c.dst;
    peer.step = 1;  // delivered in course mode
    Peer next = peer;
    next.seq++;
    const int wantAcks = c.dst == 0xFFFF ? 0 : 1;
    for (const Peer* p : {&peer, &peer, &next, &peer}) {
      host::radioInjectFrame(p->frame(), -40);
      runFor(1);
      c.pass();
    }
    EXPECT_EQ(output(), peer.data + peer.data);  // the repeat dropped, next is new
    EXPECT_EQ(acks, 4 * wantAcks);
    runFor(HISTORY_AGE_MS);
    host::radioInjectFrame(peer.frame(), -40);
    runFor(1);
    c.pass();
    EXPECT_EQ(output(), peer.data);  // forgotten: taken again
  }
}

struct OnceCase {
  const char* name;
  void (*pass)();
  int16u brdMode;
  std::vector<Peer> heard;
  std::vector<bool> copied;  // for each frame heard: relayed
};

// A relay copies a frame once: its sender's retries and the copies that
// its neighbours make of it are not copied again; the sender's next frame is.
TEST_F(ReceiveTest, RelaysCopyEachFrameOnce) {
  Peer frame;
  frame.dst = 0x0003;  // beyond this node
  frame.hop = 4;
  Peer keptSeq = frame, raisedSeq = frame, next = frame;
  keptSeq.hop = 3;  // a Discharge relay's copy
  raisedSeq.hop = 3;
  raisedSeq.seq++;  // a Frame-mode relay's copy
  next.seq++;       // the sender's next frame
  Peer twoHopsOn = raisedSeq;
  twoHopsOn.hop--;
  twoHopsOn.seq++;
  Peer step2;
  step2.course2 = 0x0003;
  step2.hop = 0;
  Peer step2Next = step2;
  step2Next.seq++;
  const OnceCase cases[] = {
      {"Discharge multi-hop",
       processRxPacket,
       RELAY_MULTI_HOP,
       {frame, frame, keptSeq, next},
       {true, false, false, true}},
      {"Frame multi-hop",
       processRxPacketF,
       RELAY_MULTI_HOP,
       {frame, frame, raisedSeq, twoHopsOn, next},
       {true, false, false, false, true}},
      // The next frame has the number of a copy of the first: its hop counter
      // tells them apart.
      {"Frame multi-hop, copy first",
       processRxPacketF,
       RELAY_MULTI_HOP,
       {raisedSeq, frame, next},
       {true, false, true}},
      {"course appointment",
       processRxPacketF,
       RELAY_COURSE,
       {step2, step2, step2Next},
       {true, false, true}},
  };
  for (const OnceCase& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    LinkTest::SetUp();
    ParaConf[PC_BRD_MODE] = c.brdMode;
    ParaConf[PC_RETRY] = 1;
    ParaConf[PC_DST_ADDR] = 0xFFFF;  // a dropped copy prints nothing
    for (size_t i = 0; i < c.heard.size(); i++) {
      receive(c.heard[i].frame(), -40, c.pass);
      EXPECT_EQ(host::radioTakeTransmitted().size(), c.copied[i] ? 1u : 0u) << "frame " << i;
    }
    EXPECT_EQ(output(), "");
  }
}

// The node a multi-hop frame is for hears it from its sender and again from a
// relay: the host gets it once.
TEST_F(ReceiveTest, MultiHopFrameHeardTwiceIsDeliveredOnce) {
  ParaConf[PC_BRD_MODE] = RELAY_MULTI_HOP;
  Peer frame;
  frame.hop = 4;
  Peer keptSeq = frame, raisedSeq = frame;
  keptSeq.hop = 3;
  raisedSeq.hop = 3;
  raisedSeq.seq++;
  EXPECT_EQ(receive(frame.frame()) + receive(keptSeq.frame()), "hello");
  frame.seq = 0x50;
  raisedSeq.seq = 0x51;
  EXPECT_EQ(receiveF(frame.frame()) + receiveF(raisedSeq.frame()), "hello");
}

// A frame and its repeats share an identity; any other change of the bytes
// up to the data's end makes another.
TEST(FrameIdentityTest, EveryByteButSequenceAndHopCounts) {
  Peer peer;
  const Bytes f = peer.frame();
  Bytes packet(FRAME_BUFFER_SIZE, 0);
  packet[0] = (int8u)(f.size() - 1 + 2);  // the length byte counts the FCS
  std::copy(f.begin(), f.end(), packet.begin() + 1);
  const int8u n = (int8u)peer.data.size();
  const int16u base = frameIdentity(packet.data(), n, 0x40);
  EXPECT_EQ(base >> 8, 0x40);
  for (size_t i = FRAME_FCF_LO; i < FRAME_BUFFER_SIZE; i++) {
    Bytes changed = packet;
    changed[i] ^= 0x01;
    const bool counts = i < (size_t)(FRAME_PAYLOAD + n) && i != FRAME_SEQ && i != FRAME_HOP;
    EXPECT_EQ(frameIdentity(changed.data(), n, 0x40) != base, counts) << "byte " << i;
  }
  EXPECT_NE(frameIdentity(packet.data(), n, 0x41), base);
}

// Frames laid out otherwise than this module's have their addresses, link
// header and data elsewhere: dropped before anything is written.
TEST_F(ReceiveTest, FrameOfAnotherLayoutIsDropped) {
  ParaConf[PC_RSSI_OUT] = 2;  // a header would show even an empty record
  ParaConf[PC_CRLF_OUT] = 1;
  // Long destination and source addresses, as other stacks send them.
  Bytes longAddresses = {0x41, 0xCC, 0x07, 0x34, 0x12};
  for (int i = 0; i < 16; i++) longAddresses.push_back((uint8_t)(0x10 + i));
  for (char c : std::string("a RIOT payload of some length")) longAddresses.push_back((uint8_t)c);
  EXPECT_EQ(receiveF(longAddresses), "");
  EXPECT_EQ(receive(longAddresses), "");
  struct Case {
    int8u fcf0, fcf1;
    bool written;
  } cases[] = {
      {0x61, 0x88, true},   // this module's
      {0x41, 0x88, true},   // no acknowledgement asked
      {0x61, 0x98, true},   // frame version 2006
      {0x61, 0xA8, false},  // frame version 2015
      {0x21, 0x88, false},  // no PAN ID compression: a source PAN identifier follows
      {0x69, 0x88, false},  // security: an auxiliary header follows
      {0x63, 0x88, false},  // a MAC command
      {0x60, 0x88, false},  // a beacon
      {0x61, 0x8C, false},  // long destination
      {0x61, 0xC8, false},  // long source
  };
  int8u seq = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)c.fcf0 << " " << (int)c.fcf1);
    Peer peer;
    peer.seq = seq++;
    Bytes f = peer.frame();
    f[0] = c.fcf0;
    f[1] = c.fcf1;
    std::string want = c.written ? "Len=5 RSSI=-39 PAN=1234 Recive Address=a5Data=hello\r\n" : "";
    EXPECT_EQ(receiveF(f), want);
  }
}

}  // namespace
