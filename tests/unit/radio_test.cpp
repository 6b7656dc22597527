// The emulated transceiver against a fake air: what it accepts, acknowledges,
// drops, and which completion status each transmission gets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mac_frame.h"
#include "phy.h"
#include "registration.h"
#include "zep.h"
#include "chip.h"
#include "fixture.h"
#include "models.h"
#include "radio.h"
#include "reference_fcs.h"
#include "reference_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kUs = host::kNsPerUs;

// A data frame with short addresses and PAN ID compression, without FCS.
Bytes dataFrame(uint16_t pan, uint16_t dst, uint16_t src, bool ackRequest, uint8_t seq,
                size_t payload = 20) {
  Bytes f = reference::macHeader((uint8_t)(0x41 | (ackRequest ? 0x20 : 0)), seq, pan, dst, src);
  for (size_t i = 0; i < payload; i++) f.push_back((uint8_t)i);
  return f;
}

using reference::withFcs;

// A frame that has ended, as the air hands it on.
Bytes datagram(const Bytes& psdu, int rssi = -40, uint8_t channel = 11, uint16_t device = 2) {
  zep::Data d;
  d.channel = channel;
  d.device = device;
  d.lqi = zep::lqiFromDbm(rssi);
  d.psdu = psdu;
  return zep::encodeData(d);
}

Bytes frameStart(uint16_t device, uint8_t channel, size_t length) {
  registration::Message m;
  m.type = registration::Type::FrameStart;
  m.node = device;
  m.channel = channel;
  m.length = (uint8_t)length;
  return registration::encode(m);
}

// A frame of another of our modules that starts now, as the air hands it on:
// its start now, its datagram when it has ended.
void fromModule(const Bytes& psdu, int rssi = -40, uint8_t channel = 11, uint16_t device = 2) {
  host::airDeliver(frameStart(device, channel, psdu.size()));
  Bytes d = datagram(psdu, rssi, channel, device);
  host::scheduleAt(host::nowNs() + phy::airtimeNs(psdu.size()), [d] { host::airDeliver(d); });
}

// A packet buffer for ST_RadioTransmit: length byte counting the FCS.
Bytes txPacket(const Bytes& frame) {
  Bytes p(frame.size() + 3, 0);
  p[0] = (uint8_t)(frame.size() + 2);
  std::copy(frame.begin(), frame.end(), p.begin() + 1);
  return p;
}

struct Sent {
  int64_t at;
  zep::Data data;
};

class RadioTest : public ModuleTest {
 protected:
  std::vector<Sent> sent;  // frames the module put on the fake air, at their end
  std::vector<std::pair<int64_t, registration::Message>> starts;  // its frame starts

  void SetUp() override {
    ModuleTest::SetUp();
    start(false);
  }

  void start(bool strict, int node = 1) {
    host::Config c;
    c.strictAddressFilter = strict;
    c.node = node;
    powerOn(c);
    sent.clear();
    starts.clear();
    host::airSetFake([this](const Bytes& bytes) {
      registration::Message m;
      if (registration::parse(bytes.data(), bytes.size(), &m)) {
        if (m.type == registration::Type::FrameStart)
          starts.push_back({host::nowNs(), m});
        return;  // or a join on a channel change
      }
      zep::Data d;
      ASSERT_EQ(zep::parse(bytes.data(), bytes.size(), &d, nullptr), zep::Kind::Data);
      ASSERT_FALSE(d.psdu.empty());
      sent.push_back({host::nowNs(), d});
    });
    host::radioCaptureCallbacks(true);
    ST_RadioSetPanId(0x1234);
    ST_RadioSetNodeId(1);
    ST_RadioEnableAddressFiltering(TRUE);
    ST_RadioEnableAutoAck(TRUE);
    ST_RadioEnableReceiveCrc(TRUE);
    ST_RadioWake();
    _enableBasePri();
  }

  static void runForUs(int64_t us) {
    int64_t until = host::nowNs() + us * kUs;
    while (host::nowNs() < until) host::waitUntil(until);
  }

  // Runs until the transmission completes; returns its completion time.
  static int64_t runToCompletion(host::RadioCompletion* out) {
    int64_t limit = host::nowNs() + 100 * host::kNsPerMs;
    for (;;) {
      auto done = host::radioTakeCompletions();
      if (!done.empty()) {
        *out = done.front();
        return host::nowNs();
      }
      if (host::nowNs() >= limit) {
        ADD_FAILURE() << "no completion";
        return -1;
      }
      host::waitUntil(limit);
    }
  }

  std::vector<Bytes> acksSent() {
    std::vector<Bytes> acks;
    for (const Sent& s : sent) {
      if ((s.data.psdu[0] & 7) == 2)
        acks.push_back(s.data.psdu);
    }
    return acks;
  }
};

// Which frames reach the firmware and which are acknowledged.
TEST_F(RadioTest, FilterAndAutomaticAcknowledgement) {
  struct Case {
    const char* what;
    bool strict;
    uint16_t pan, dst;
    bool ackRequest;
    bool delivered, acked;
  } cases[] = {
      {"own address, ack requested", false, 0x1234, 0x0001, true, true, true},
      {"own address, no ack requested", false, 0x1234, 0x0001, false, true, false},
      {"own address on the broadcast PAN", false, 0xFFFF, 0x0001, true, true, true},
      {"broadcast asking for an ack", false, 0x1234, 0xFFFF, true, true, false},
      {"another node of the own PAN (relay)", false, 0x1234, 0x0002, true, true, false},
      {"another node of the own PAN (strict)", true, 0x1234, 0x0002, true, false, false},
      {"own address in another PAN", false, 0x4321, 0x0001, true, false, false},
      {"another node in another PAN", false, 0x4321, 0x0002, true, false, false},
      {"broadcast in another PAN", false, 0x4321, 0xFFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.strict);
    Bytes psdu = withFcs(dataFrame(c.pan, c.dst, 0x0007, c.ackRequest, 0x5A));
    fromModule(psdu);
    int64_t frameEnd = host::nowNs() + phy::airtimeNs(psdu.size());
    runForUs(10000);
    auto got = host::radioTakeDelivered();
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      // Length byte without the FCS, then the frame as it was on the air.
      EXPECT_EQ(got[0].packet[0], psdu.size() - 2);
      EXPECT_EQ(Bytes(got[0].packet.begin() + 1, got[0].packet.end()),
                Bytes(psdu.begin(), psdu.end() - 2));
      EXPECT_EQ(got[0].rssi, -40);
      EXPECT_EQ(got[0].errors, 0);
    }
    auto acks = acksSent();
    ASSERT_EQ(acks.size(), c.acked ? 1u : 0u);
    if (c.acked) {
      EXPECT_EQ(acks[0], withFcs({0x02, 0x00, 0x5A}));
      // The turnaround after the frame's end, its start and its datagram at once.
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].first, frameEnd + phy::kTurnaroundNs);
      EXPECT_EQ(sent[0].at, frameEnd + phy::kTurnaroundNs);
    }
  }
}

// A datagram that nobody announced (other software's frame) has ended when it
// comes: taken at once and acknowledged after the turnaround. Its airtime lay
// before its arrival, so one that began inside a frame heard here is damaged.
TEST_F(RadioTest, FramesOfOtherSoftwareHaveEndedWhenTheyArrive) {
  Bytes psdu = withFcs(dataFrame(0x1234, 0x0001, 0x0007, true, 0x33));
  int64_t arrived = host::nowNs();
  host::airDeliver(datagram(psdu, -40, 11, 7));
  host::interruptPoint();  // the receive interrupt, before time moves on
  runForUs(2000);
  auto got = host::radioTakeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].errors, 0);
  ASSERT_EQ(acksSent().size(), 1u);
  EXPECT_EQ(sent[0].at, arrived + phy::kTurnaroundNs);

  sent.clear();
  fromModule(withFcs(dataFrame(0x1234, 0x0001, 0x0008, false, 0x34)));
  runForUs(200);
  host::airDeliver(datagram(psdu, -40, 11, 7));
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());  // both damaged, dropped by the CRC check
  EXPECT_TRUE(acksSent().empty());
}

// A frame queued the moment a frame for us ends (a relay does that): the
// automatic acknowledgement still goes out, and our frame only after it.
TEST_F(RadioTest, AcknowledgementGoesOutBeforeAFrameQueuedAtOnce) {
  for (int node = 1; node <= 24; node++) {  // different backoff draws, zero among them
    SCOPED_TRACE(node);
    start(false, node);
    Bytes psdu = withFcs(dataFrame(0x1234, 0x0001, 0x0007, true, 0x21));
    host::airDeliver(datagram(psdu));
    Bytes mine = txPacket(dataFrame(0x1234, 0xFFFF, 0x0001, false, 0x22));
    ASSERT_EQ(ST_RadioTransmit(mine.data()), ST_SUCCESS);
    runForUs(10000);
    ASSERT_EQ(acksSent().size(), 1u);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ((sent[0].data.psdu[0] & 7), 2);                        // the acknowledgement first
    EXPECT_GE(starts[1].first, starts[0].first + phy::kAckFrameNs);  // once it has ended
  }
}

TEST_F(RadioTest, InjectedFramesPassTheSameFilter) {
  start(true);
  host::radioInjectFrame(dataFrame(0x1234, 0x0002, 7, false, 1), -50);
  host::radioInjectFrame(dataFrame(0x1234, 0x0001, 7, true, 2), -50);
  host::interruptPoint();  // the receive interrupt, before time moves on
  runForUs(2000);
  auto got = host::radioTakeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packet[3], 2);
  EXPECT_EQ(got[0].rssi, -50);
  EXPECT_EQ(acksSent().size(), 1u);
}

TEST_F(RadioTest, AcknowledgementCarriesTheDataPendingAnswer) {
  host::radioCaptureCallbacks(true, /*dataPending=*/true);
  host::airDeliver(datagram(withFcs(dataFrame(0x1234, 0x0001, 7, true, 9))));
  runForUs(10000);
  auto got = host::radioTakeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ackFramePendingSet);
  ASSERT_EQ(acksSent().size(), 1u);
  EXPECT_EQ(acksSent()[0], withFcs({0x12, 0x00, 0x09}));
}

TEST_F(RadioTest, BadFcsIsDroppedWithReceiveCrcAndFlaggedWithout) {
  Bytes psdu = withFcs(dataFrame(0x1234, 0x0001, 7, true, 3));
  psdu[12] ^= 0x40;
  host::airDeliver(datagram(psdu));
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());
  EXPECT_TRUE(acksSent().empty());  // a damaged frame is never acknowledged

  ST_RadioEnableReceiveCrc(FALSE);
  host::airDeliver(datagram(psdu));
  runForUs(10000);
  auto got = host::radioTakeDelivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].errors, 1);
  EXPECT_TRUE(acksSent().empty());
}

// The LQI byte is link quality: 0 to 255 read as -100 to -20 dBm.
TEST_F(RadioTest, RssiComesFromTheLinkQuality) {
  struct Case {
    uint8_t lqi;
    int rssi;
  } cases[] = {{255, -20}, {0xBF, -40}, {0x19, -92}, {0, -100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lqi);
    Bytes d = datagram(withFcs(dataFrame(0x1234, 0xFFFF, 7, false, 1)));
    d[8] = c.lqi;  // as other software writes it
    host::airDeliver(d);
    runForUs(10000);
    auto got = host::radioTakeDelivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rssi, c.rssi);
  }
}

// Frames our modules announce: the receiver judges each by its interval from
// its start, whenever its contents come.
TEST_F(RadioTest, OverlappingFramesCollide) {
  Bytes a = withFcs(dataFrame(0x1234, 0x0001, 7, true, 1, 100));
  Bytes b = withFcs(dataFrame(0x1234, 0xFFFF, 8, false, 2, 10));
  fromModule(a);
  runForUs(1000);  // a is on the air for 4.2 ms
  fromModule(b, -40, 11, 3);
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());
  EXPECT_TRUE(acksSent().empty());
  // A frame that starts while a lost one is still on the air is damaged as well.
  fromModule(b);
  runForUs(500);
  fromModule(a, -40, 11, 3);  // lost: the receiver is locked on b
  runForUs(1000);             // b has ended, a has not
  fromModule(b, -40, 11, 4);
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());
  // Once the channel is clear, frames arrive again, also when their contents
  // come late (a loaded host) or a little before the end their start said.
  for (int64_t lateUs : {0, 3000, -100}) {
    SCOPED_TRACE(lateUs);
    host::airDeliver(frameStart(2, 11, b.size()));
    Bytes d = datagram(b);
    host::scheduleAt(host::nowNs() + phy::airtimeNs(b.size()) + lateUs * kUs,
                     [d] { host::airDeliver(d); });
    runForUs(10000);
    EXPECT_EQ(host::radioTakeDelivered().size(), 1u);
  }
}

TEST_F(RadioTest, FramesOnOtherChannelsAreNotHeardAndChannelChangesReRegister) {
  std::vector<registration::Message> registrations;
  host::airSetFake([&](const Bytes& bytes) {
    registration::Message m;
    if (registration::parse(bytes.data(), bytes.size(), &m))
      registrations.push_back(m);
  });
  host::airDeliver(datagram(withFcs(dataFrame(0x1234, 0xFFFF, 7, false, 1)), -40, 12));
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());
  ASSERT_EQ(ST_RadioSetChannel(12), ST_SUCCESS);
  EXPECT_EQ(ST_RadioSetChannel(27), ST_PHY_INVALID_CHANNEL);
  EXPECT_EQ(ST_RadioGetChannel(), 12);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].type, registration::Type::Join);
  EXPECT_EQ(registrations[0].channel, 12);
  EXPECT_EQ(registrations[0].node, 1);
  host::airDeliver(datagram(withFcs(dataFrame(0x1234, 0xFFFF, 7, false, 1)), -40, 12));
  runForUs(10000);
  EXPECT_EQ(host::radioTakeDelivered().size(), 1u);
}

TEST_F(RadioTest, NoReceptionWhileOffOrAsleepAndSettingsSurviveSleep) {
  Bytes psdu = withFcs(dataFrame(0x1234, 0x0001, 7, true, 1));
  ST_RadioSetChannel(15);
  fromModule(psdu, -40, 15);
  runForUs(1000);
  ST_RadioSleep();  // in the middle of the frame
  runForUs(10000);
  host::airDeliver(datagram(psdu, -40, 15));
  runForUs(10000);
  ASSERT_EQ(ST_RadioInit(ST_RADIO_POWER_MODE_OFF), ST_SUCCESS);
  host::airDeliver(datagram(psdu, -40, 15));
  runForUs(10000);
  EXPECT_TRUE(host::radioTakeDelivered().empty());
  EXPECT_TRUE(acksSent().empty());

  ASSERT_EQ(ST_RadioInit(ST_RADIO_POWER_MODE_RX_ON), ST_SUCCESS);
  EXPECT_EQ(ST_RadioGetChannel(), 15);
  EXPECT_EQ(ST_RadioGetPanId(), 0x1234);
  EXPECT_EQ(ST_RadioGetNodeId(), 1);
  EXPECT_TRUE(ST_RadioAddressFilteringEnabled());
  fromModule(psdu, -40, 15);
  runForUs(10000);
  EXPECT_EQ(host::radioTakeDelivered().size(), 1u);
  EXPECT_EQ(acksSent().size(), 1u);
}

TEST_F(RadioTest, ReceiveFifoHoldsTwoFramesWhileInterruptsAreMasked) {
  int32u level = _disableBasePri();
  for (uint8_t seq = 1; seq <= 3; seq++) {
    host::airDeliver(datagram(withFcs(dataFrame(0x1234, 0xFFFF, 7, false, seq, 5))));
    runForUs(2000);
  }
  _writeBasePri(level);
  auto got = host::radioTakeDelivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].packet[3], 1);
  EXPECT_EQ(got[1].packet[3], 2);
}

TEST_F(RadioTest, BroadcastCompletesWithSuccessAfterCsmaAndAirtime) {
  Bytes frame = dataFrame(0x1234, 0xFFFF, 1, false, 0x21, 100);
  Bytes packet = txPacket(frame);
  int64_t t0 = host::nowNs();
  ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
  host::RadioCompletion c;
  int64_t done = runToCompletion(&c);
  EXPECT_EQ(c.status, ST_SUCCESS);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(starts.size(), 1u);
  // The frame went out with its FCS, on the radio's channel, from this node,
  // as a datagram when it had ended; its start said so when it started.
  EXPECT_EQ(sent[0].data.psdu, withFcs(frame));
  EXPECT_EQ(starts[0].second.node, 1);
  EXPECT_EQ(starts[0].second.channel, 11);
  EXPECT_EQ(starts[0].second.length, frame.size() + 2);
  EXPECT_EQ(starts[0].second.powerReduction, 0);
  EXPECT_EQ(sent[0].data.channel, 11);
  EXPECT_EQ(sent[0].data.device, 1);
  // Link quality "best", as other software sends; full power.
  EXPECT_EQ(sent[0].data.lqi, 255);
  EXPECT_EQ(sent[0].data.powerReduction, 0);
  // Backoff of 0 to 7 periods, one assessment, turnaround, then the airtime.
  int64_t csma = starts[0].first - t0;
  EXPECT_GE(csma, phy::kCcaNs + phy::kTurnaroundNs);
  EXPECT_LE(csma, 7 * phy::kBackoffNs + phy::kCcaNs + phy::kTurnaroundNs + 1000);
  EXPECT_EQ(sent[0].at - starts[0].first, (6 + 111) * phy::kByteNs);  // 9 + 100 + 2 bytes
  EXPECT_EQ(done, sent[0].at);
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{packet});

  // At -7 dBm the datagram says 10 dB below full power.
  ASSERT_EQ(ST_RadioSetPower(-7), ST_SUCCESS);
  ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
  runToCompletion(&c);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data.powerReduction, 10);
  EXPECT_EQ(starts[1].second.powerReduction, 10);
}

// The lookahead that virtual time's grants rest on: at every step of a
// transmission, and of a reception that it acknowledges, no frame of the
// radio starts before its earliest start; where the radio has fixed the start
// (the turnaround, an acknowledgement owed) it is that start.
TEST_F(RadioTest, NoFrameStartsBeforeTheEarliestStart) {
  auto stepsToStart = [&](size_t startsBefore) {
    std::vector<std::pair<int64_t, int64_t>> bounds;  // (time, earliest start then)
    while (starts.size() == startsBefore && host::nowNs() < 50 * host::kNsPerMs) {
      bounds.push_back({host::nowNs(), host::radioEarliestFrameStart(host::nowNs())});
      host::waitUntil(host::radioModel().nextEventNs());
    }
    return bounds;
  };
  const int64_t request = phy::kCcaNs + phy::kTurnaroundNs;
  int64_t now = host::nowNs();
  EXPECT_EQ(host::radioEarliestFrameStart(now), now + request);
  EXPECT_EQ(host::radioEarliestFrameStart(now + 1000), now + 1000 + request);

  Bytes packet = txPacket(dataFrame(0x1234, 0xFFFF, 1, false, 0x21, 40));
  ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
  auto bounds = stepsToStart(0);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_GE(bounds.size(), 3u);  // backoff, assessment, turnaround
  for (const auto& [at, earliest] : bounds) EXPECT_LE(earliest, starts[0].first) << at;
  EXPECT_EQ(bounds.back().second, starts[0].first);
  runForUs(5000);

  // A frame for this module that asks for an acknowledgement.
  fromModule(withFcs(dataFrame(0x1234, 0x0001, 2, true, 0x55, 20)));
  bounds = stepsToStart(1);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].second.length, 5);
  for (const auto& [at, earliest] : bounds) EXPECT_LE(earliest, starts[1].first) << at;
  EXPECT_EQ(bounds.back().second, starts[1].first);

  // Without assessment a request goes on the air after the turnaround.
  runForUs(5000);
  radioTransmitConfig.checkCca = FALSE;
  now = host::nowNs();
  EXPECT_EQ(host::radioEarliestFrameStart(now), now + phy::kTurnaroundNs);
  ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
  bounds = stepsToStart(2);
  radioTransmitConfig.checkCca = TRUE;
  ASSERT_EQ(starts.size(), 3u);
  // (The call itself costs CPU time.)
  EXPECT_GE(starts[2].first, now + phy::kTurnaroundNs);
  EXPECT_LT(starts[2].first, now + request);
}

// A frame that has ended while the firmware holds its interrupts off waits in
// the receive FIFO; the receive handler acknowledges it when it runs, a
// turnaround after the frame's end at the soonest. The earliest start, asked
// while the frame waits, allows for that acknowledgement, and only for a frame
// that gets one: whether it does is settled when it is received, so settings
// changed while it waits change neither.
TEST_F(RadioTest, TheEarliestStartAllowsForTheFramesInTheFifo) {
  struct Case {
    const char* what;
    bool ackRequest;
    bool autoAck;        // at the frame's end
    bool autoAckThenOn;  // at its handler
    int64_t heldUs;      // how long after the frame's end the mask stays
  } cases[] = {
      {"handler at the frame's end", true, true, true, 0},
      {"handler within the turnaround", true, true, true, 100},
      {"handler after the turnaround", true, true, true, 1000},
      {"no acknowledgement asked for", false, true, true, 0},
      {"automatic acknowledgement turned on while it waits", true, false, true, 0},
      {"and turned off", true, true, false, 100},
  };
  const int64_t request = phy::kCcaNs + phy::kTurnaroundNs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(false);
    ST_RadioEnableAutoAck(c.autoAck);
    runForUs(1000);
    Bytes frame = withFcs(dataFrame(0x1234, 0x0001, 2, c.ackRequest, 0x56, 20));
    const int64_t end = host::nowNs() + phy::airtimeNs(frame.size());
    _disableBasePri();
    fromModule(frame);
    host::waitUntil(end);
    ASSERT_EQ(host::nowNs(), end);
    ASSERT_TRUE(host::irqPending(host::IRQ_RADIO_RX));  // the frame waits for its handler
    const int64_t earliest = host::radioEarliestFrameStart(end);
    ST_RadioEnableAutoAck(c.autoAckThenOn);
    runForUs(c.heldUs);
    _enableBasePri();
    runForUs(2000);
    EXPECT_EQ(host::radioTakeDelivered().size(), 1u);
    if (!(c.ackRequest && c.autoAck)) {
      EXPECT_TRUE(starts.empty());
      EXPECT_EQ(earliest, end + request);  // nothing owed: the lookahead stays
      continue;
    }
    EXPECT_EQ(starts.size(), 1u);
    if (starts.empty())
      continue;
    EXPECT_EQ(starts[0].second.length, 5);
    const int64_t ackStart = starts[0].first;
    EXPECT_EQ(ackStart, std::max(end + phy::kTurnaroundNs, end + c.heldUs * kUs));
    EXPECT_LE(earliest, ackStart);
    EXPECT_EQ(earliest, end + phy::kTurnaroundNs);
  }
}

TEST_F(RadioTest, UnicastStatusesFollowTheAcknowledgement) {
  struct Case {
    const char* what;
    bool answer;
    uint8_t ackFcf;
    int seqOffset;
    uint8_t status;
    bool framePending;
    // Other software answers our datagram at once; our modules after the
    // turnaround, with the acknowledgement's start.
    bool atOnce;
  } cases[] = {
      {"acknowledged", true, 0x02, 0, ST_PHY_ACK_RECEIVED, false, false},
      {"acknowledged with frame pending", true, 0x12, 0, ST_PHY_ACK_RECEIVED, true, false},
      {"acknowledgement of another frame", true, 0x02, 1, ST_MAC_NO_ACK_RECEIVED, false, false},
      {"nobody answers", false, 0, 0, ST_MAC_NO_ACK_RECEIVED, false, false},
      {"acknowledged at once", true, 0x02, 0, ST_PHY_ACK_RECEIVED, false, true},
      {"another frame acknowledged at once", true, 0x02, 1, ST_MAC_NO_ACK_RECEIVED, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(false);
    Bytes frame = dataFrame(0x1234, 0x0002, 1, true, 0x40, 30);
    if (c.answer) {
      host::airSetFake([&](const Bytes& bytes) {
        zep::Data d;
        if (zep::parse(bytes.data(), bytes.size(), &d, nullptr) != zep::Kind::Data)
          return;  // its frame start
        sent.push_back({host::nowNs(), d});
        Bytes ack = withFcs({c.ackFcf, 0x00, (uint8_t)(d.psdu[2] + c.seqOffset)});
        host::scheduleAt(host::nowNs() + (c.atOnce ? 100 * kUs : phy::kTurnaroundNs), [ack, c] {
          if (!c.atOnce)
            host::airDeliver(frameStart(2, 11, ack.size()));
          host::airDeliver(datagram(ack));
        });
      });
    }
    Bytes packet = txPacket(frame);
    ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
    host::RadioCompletion done;
    int64_t at = runToCompletion(&done);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.framePending, c.framePending);
    ASSERT_EQ(sent.size(), 1u);
    int64_t end = sent[0].at;  // the datagram went when the frame had ended
    if (c.status == ST_PHY_ACK_RECEIVED) {
      EXPECT_EQ(at, end + (c.atOnce ? 100 * kUs : phy::kTurnaroundNs));
    } else {
      EXPECT_EQ(at, end + phy::kAckWaitNs);
    }
  }
}

TEST_F(RadioTest, BusyChannelEndsInCcaFailureWithoutTransmitting) {
  // Four assessments with backoff exponents 3, 4, 5, 5: at most 7 + 15 + 31 + 31
  // periods of backoff. Exponent 3 alone would never wait more than 4 x 7.
  const int64_t most = (7 + 15 + 31 + 31) * phy::kBackoffNs + 4 * phy::kCcaNs;
  const int64_t mostWithoutRaise = 4 * 7 * phy::kBackoffNs + 4 * phy::kCcaNs;
  int64_t longest = 0;
  Bytes packet = txPacket(dataFrame(0x1234, 0x0002, 1, true, 0x41));
  for (int node = 1; node <= 24; node++) {  // each node draws its own backoffs
    SCOPED_TRACE(node);
    start(false, node);
    // Back-to-back frames from a neighbour keep the channel busy for 60 ms.
    Bytes psdu = withFcs(dataFrame(0x1234, 0x0009, 7, false, 1, 100));
    int64_t t0 = host::nowNs();
    for (int64_t t = 0; t < 60 * host::kNsPerMs; t += phy::airtimeNs(psdu.size())) {
      host::scheduleAt(t0 + t, [psdu] { fromModule(psdu); });
    }
    runForUs(100);
    int64_t t1 = host::nowNs();
    ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
    EXPECT_EQ(ST_RadioTransmit(packet.data()), ST_PHY_TX_BUSY);  // one frame at a time
    host::RadioCompletion done;
    int64_t took = runToCompletion(&done) - t1;
    EXPECT_EQ(done.status, ST_PHY_TX_CCA_FAIL);
    EXPECT_TRUE(sent.empty());
    EXPECT_GE(took, 4 * phy::kCcaNs);
    EXPECT_LE(took, most + kUs);  // and the small cost of each platform call
    longest = std::max(longest, took);
  }
  EXPECT_GT(longest, mostWithoutRaise) << "the backoff exponent never grew";
  runForUs(60000);
  host::radioTakeDelivered();
  // With the channel clear again the same frame goes out.
  ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
  host::RadioCompletion done;
  runToCompletion(&done);
  EXPECT_EQ(done.status, ST_MAC_NO_ACK_RECEIVED);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(RadioTest, TransmitIsRefusedAsleepAndScriptedOutcomesReplaceTheAir) {
  Bytes packet = txPacket(dataFrame(0x1234, 0x0002, 1, true, 0x42));
  ST_RadioSleep();
  EXPECT_EQ(ST_RadioTransmit(packet.data()), ST_PHY_TX_BUSY);
  ST_RadioWake();
  Bytes tooShort = {4, 0x41, 0x88, 0, 0};
  EXPECT_NE(ST_RadioTransmit(tooShort.data()), ST_SUCCESS);
  for (uint8_t status : {ST_PHY_ACK_RECEIVED, ST_PHY_TX_CCA_FAIL, ST_MAC_NO_ACK_RECEIVED}) {
    host::radioQueueTxOutcome(status);
    ASSERT_EQ(ST_RadioTransmit(packet.data()), ST_SUCCESS);
    host::RadioCompletion done;
    runToCompletion(&done);
    EXPECT_EQ(done.status, status);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(host::radioTakeTransmitted().size(), 3u);
}

}  // namespace
