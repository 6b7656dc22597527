#include <string>
#include <vector>

#include "link_fixture.h"
#include "mac_frame.h"
#include "phy.h"
#include "zep.h"

namespace {

class DataPathTest : public ModuleTest {};

// The whole firmware with the default record: Discharge mode to 0x00FF,
// which nobody answers, three transmissions per frame. The main loop takes
// what has arrived when the UART interrupt lets go at the first tick; the
// rest of the burst comes during that frame's transmissions, and leaves in
// full frames.
TEST_F(DataPathTest, DischargeBridgeSendsHostBytesAndWritesPeerFrames) {
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  std::string input(250, 'h');
  host::scheduleAt(400 * host::kNsPerMs, [input] { host::uartInject(input); });
  // A peer (0x0007) sends "hi" to this node (0x0001).
  Bytes peer = {0x61, 0x88, 0x10, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                2,    1,    2,    0,    0,    0,    0,    0,    0,    0,    'h',  'i'};
  host::scheduleAt(700 * host::kNsPerMs, [peer] { host::radioInjectFrame(peer, -50); });
  runFirmwareUntil(1000);
  std::string out = output();
  const std::string kStarted = "Kestrelwaves auto start!!\r\n\r\n";
  size_t at = out.find(kStarted);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at + kStarted.size()), "@003@>>>@003@>>>@003@>>>@003@>>>hi");
  auto sent = host::radioTakeTransmitted();
  ASSERT_EQ(sent.size(), 12u);
  // 11 bytes take 955 us on the line: those before the tick at 401 ms.
  const size_t sizes[] = {11, 100, 100, 39};
  for (size_t i = 0; i < 12; i++) {
    EXPECT_EQ(sent[i][16], sizes[i / 3]) << i;
    EXPECT_EQ(sent[i], sent[i / 3 * 3]) << i;  // retries repeat the same bytes
  }
}

// Host bytes that arrive while the first frame is being sent go out in the
// next frame as soon as the first is acknowledged: the platform's idle wait
// must not hold a main loop that has bytes in the ring to send.
TEST_F(DataPathTest, BytesLeftInTheRingGoOutRightAfterTheAcknowledgement) {
  host::Config c;
  c.configPinHigh = false;
  powerOn(c);
  // A peer on a fake air acknowledges every frame after the turnaround; the
  // datagram of each comes when it has ended.
  std::vector<int64_t> sentAt;
  std::vector<size_t> sizes;
  host::airSetFake([&](const std::vector<uint8_t>& datagram) {
    zep::Data d;
    if (zep::parse(datagram.data(), datagram.size(), &d, nullptr) != zep::Kind::Data ||
        d.psdu.size() <= mac::kAckPsdu)
      return;
    sentAt.push_back(host::nowNs() - phy::airtimeNs(d.psdu.size()));  // when it started
    sizes.push_back(d.psdu.size());
    zep::Data ack;
    ack.channel = d.channel;
    ack.lqi = zep::kLqiBest;
    auto psdu = mac::buildImmediateAck(d.psdu[mac::kSequenceOffset], false);
    ack.psdu.assign(psdu.begin(), psdu.end());
    int64_t at = host::nowNs() + phy::kTurnaroundNs;
    host::scheduleAt(at, [ack] { host::airDeliver(zep::encodeData(ack)); });
  });
  // Five bytes, and five more while the first frame is being sent.
  host::scheduleAt(400 * host::kNsPerMs, [] { host::uartInject("01234"); });
  host::scheduleAt(402 * host::kNsPerMs, [] { host::uartInject("56789"); });
  runFirmwareUntil(450);
  ASSERT_EQ(sentAt.size(), 2u);
  EXPECT_EQ(sizes[0] + sizes[1], 2 * 25 + 10u);
  // The second frame waits only for the first's acknowledgement and its own
  // channel access (at most 7 backoff periods, assessment and turnaround).
  int64_t acknowledged =
      sentAt[0] + phy::airtimeNs(sizes[0]) + phy::kTurnaroundNs + phy::airtimeNs(mac::kAckPsdu);
  int64_t access = 7 * phy::kBackoffNs + phy::kCcaNs + phy::kTurnaroundNs;
  EXPECT_LE(sentAt[1] - acknowledged, access + host::kNsPerMs);
}

}  // namespace
