// The protocol library on its own: FCS, MAC header parsing and building, the
// frame utilities the radio asks, the address filter, ZEP datagrams and the
// PHY's limits, the air medium's control datagrams. Frames are written out
// octet by octet.
#include <gtest/gtest.h>

#include <vector>

#include "mac_frame.h"
#include "phy.h"
#include "reference_fcs.h"
#include "registration.h"
#include "zep.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both implementations are first held to the same published check value, each on its own, so that
// their agreement on the longer frame below cannot come from a shared error.
TEST(Fcs, IsCrc16KermitSentLowByteFirst) {
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(reference::fcs(check), 0x2189);
  EXPECT_EQ(mac::fcs(check.data(), check.size()), 0x2189);
  // An acknowledgement of sequence 0x2A, FCS written out.
  const Bytes ack = {0x02, 0x00, 0x2A, 0xE0, 0x3B};
  EXPECT_EQ(reference::withFcs({0x02, 0x00, 0x2A}), ack);
  EXPECT_EQ(mac::withFcs({0x02, 0x00, 0x2A}), ack);
  EXPECT_TRUE(mac::fcsGood(ack.data(), ack.size()));
  // Flips each of the 40 bits in turn, the FCS octets included; a CRC detects every single-bit
  // error, so no flip may pass. Bit 17, for example, is bit 1 of octet 2 and turns 0x2A into 0x28.
  for (size_t bit = 0; bit < ack.size() * 8; bit++) {
    Bytes bad = ack;
    bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    EXPECT_FALSE(mac::fcsGood(bad.data(), bad.size())) << bit;
  }
  // One octet cannot hold the two-octet FCS. The length has to be checked before 2 is subtracted
  // from it, or the unsigned result would wrap.
  EXPECT_FALSE(mac::fcsGood(ack.data(), 1));
  // A whole data frame: the code under test agrees with the reference.
  Bytes frame = {0x61, 0x88, 0x41, 0x34, 0x12, 0x02, 0x00, 0x01, 0x00};
  for (int i = 0; i < 100; i++) frame.push_back((uint8_t)i);
  EXPECT_EQ(mac::fcs(frame.data(), frame.size()), reference::fcs(frame));
}

// Each header is parsed, compared field by field and built again from the parsed result. In the
// second frame control octet, bits 2-3 give the destination mode and bits 6-7 the source mode:
// 0x88 is short and short, 0x8C long destination, 0xC8 long source.
TEST(MacHeader, ParsesTheAddressingFieldsAndBuildsThemAgain) {
  const uint8_t kFcs[] = {0xEE, 0xEE};  // the parser does not judge the FCS
  struct Case {
    const char* what;
    Bytes header;  // up to the end of the addressing fields
    int type, dstMode, srcMode;
    bool ackRequest, framePending;
    uint16_t dstPan, dstShort, srcPan, srcShort;
    // Offsets count from the start of the PSDU: a long destination sits at 5, after two octets of
    // frame control, one of sequence number and two of PAN ID. Offset 0 is frame control, so it is
    // free to mean none.
    size_t dstLongAt, srcLongAt;  // 0: none
  } cases[] = {
      // clang-format off
      {"data, short addresses, PAN ID compression, ack request",
       {0x61, 0x88, 0x5A, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00},
       mac::kTypeData, mac::kModeShort, mac::kModeShort, true, false, 0x1234, 0x0001, 0x1234, 0x0007, 0, 0},
      {"data to a long address from a short one in another PAN",
       {0x01, 0x8C, 0x01, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x21, 0x43, 0x09, 0x00},
       mac::kTypeData, mac::kModeLong, mac::kModeShort, false, false, 0x1234, 0, 0x4321, 0x0009, 5, 0},
      {"command from a long address to a short one, frame pending",
       {0x53, 0xC8, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1},
       mac::kTypeCommand, mac::kModeShort, mac::kModeLong, false, true, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 7},
      {"beacon: source only",
       {0x00, 0x80, 0x10, 0x34, 0x12, 0x00, 0x00},
       mac::kTypeBeacon, mac::kModeNone, mac::kModeShort, false, false, 0, 0, 0x1234, 0x0000, 0, 0},
      {"PAN ID compression without a destination: the source PAN is there",
       {0x41, 0x80, 0x10, 0x34, 0x12, 0x05, 0x00},
       mac::kTypeData, mac::kModeNone, mac::kModeShort, false, false, 0, 0, 0x1234, 0x0005, 0, 0},
      {"immediate acknowledgement",
       {0x02, 0x00, 0x33},
       mac::kTypeAck, mac::kModeNone, mac::kModeNone, false, false, 0, 0, 0, 0, 0, 0},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes psdu = c.header;
    // One payload octet between header and FCS, so that h.length has to come from the addressing
    // modes and not from the frame's size.
    psdu.push_back('x');
    psdu.insert(psdu.end(), kFcs, kFcs + 2);
    mac::Header h;
    ASSERT_TRUE(mac::parseHeader(psdu.data(), psdu.size(), &h));
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.dstMode, c.dstMode);
    EXPECT_EQ(h.srcMode, c.srcMode);
    EXPECT_EQ(h.ackRequest, c.ackRequest);
    EXPECT_EQ(h.framePending, c.framePending);
    EXPECT_EQ(h.seq, c.header[2]);
    EXPECT_EQ(h.dstPan, c.dstPan);
    EXPECT_EQ(h.dstShort, c.dstShort);
    EXPECT_EQ(h.srcPan, c.srcPan);
    EXPECT_EQ(h.srcShort, c.srcShort);
    // The long addresses are pointers into the PSDU, not copies. The buffer must therefore stay
    // alive and unmoved as long as the header is used, here until buildHeader has run.
    EXPECT_EQ(h.dstLong, c.dstLongAt ? psdu.data() + c.dstLongAt : nullptr);
    EXPECT_EQ(h.srcLong, c.srcLongAt ? psdu.data() + c.srcLongAt : nullptr);
    EXPECT_EQ(h.length, c.header.size());
    // Even two long addresses with both PAN IDs need only 3 + 2 + 8 + 2 + 8 = 23 octets.
    uint8_t built[32];
    size_t n = mac::buildHeader(h, built);
    EXPECT_EQ(Bytes(built, built + n), c.header);
  }
}

// Address bounds have to be measured against the size less the two FCS octets. The second frame
// has 7 octets, which leaves 5: frame control, sequence number and PAN ID, but no short address.
// The fourth lacks the compression bit 0x40, so it needs 11 octets of header and has 9. Addressing
// mode 1 is the reserved one, seen in 0x84 and 0x48.
TEST(MacHeader, RefusesWhatDoesNotFitOrUsesTheReservedMode) {
  const Bytes refused[] = {
      {0x41, 0x88, 0x01, 0xEE},                    // shorter than the shortest frame
      {0x41, 0x88, 0x01, 0x34, 0x12, 0xEE, 0xEE},  // destination address cut by the FCS
      {0x41, 0x8C, 0x01, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE},     // long address cut
      {0x01, 0x88, 0x01, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00, 0xEE, 0xEE},  // source PAN missing
      {0x41, 0x84, 0x01, 0x34, 0x12, 0x01, 0x00, 0xEE, 0xEE},              // reserved destination
      {0x41, 0x48, 0x01, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00, 0xEE, 0xEE},  // reserved source
  };
  for (const Bytes& psdu : refused) {
    mac::Header h;
    EXPECT_FALSE(mac::parseHeader(psdu.data(), psdu.size(), &h)) << testing::PrintToString(psdu);
  }
}

// These helpers work on the raw PSDU, without a parsed header. Frame pending is bit 0x10 of the
// first octet, which makes 0x02 into 0x12.
TEST(FrameUtilities, AcknowledgementsAndTheirBits) {
  Bytes ack = reference::withFcs({0x02, 0x00, 0x5A});
  EXPECT_TRUE(mac::isAck(ack.data(), ack.size()));
  EXPECT_FALSE(mac::framePendingSet(ack.data(), ack.size()));
  auto built = mac::buildImmediateAck(0x5A, false);
  EXPECT_EQ(Bytes(built.begin(), built.end()), ack);
  built = mac::buildImmediateAck(0x09, true);
  EXPECT_EQ(Bytes(built.begin(), built.end()), reference::withFcs({0x12, 0x00, 0x09}));
  EXPECT_TRUE(mac::framePendingSet(built.data(), built.size()));

  // Each of these two meets one condition of an acknowledgement and misses the other: the first
  // has the type but six octets, the second has five octets but the data type.
  Bytes longAck = mac::withFcs({0x02, 0x00, 0x5A, 0x00});
  Bytes shortData = mac::withFcs({0x01, 0x00, 0x5A});
  EXPECT_FALSE(mac::isAck(longAck.data(), longAck.size()));
  EXPECT_FALSE(mac::isAck(shortData.data(), shortData.size()));

  Bytes data = mac::withFcs({0x61, 0x88, 0x01, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00});
  EXPECT_TRUE(mac::ackRequested(data.data(), data.size()));
  // Clears bit 0x20, the ack request, and leaves the type and PAN ID compression as they were.
  data[0] = 0x41;
  EXPECT_FALSE(mac::ackRequested(data.data(), data.size()));
}

// The receiver is node 0x0001 of PAN 0x1234 with EUI-64 01:02:..:08.
TEST(AddressFilter, WhichFramesPassAndWhichAreAcknowledged) {
  // Held most significant octet first, while the air carries the reverse order. toOtherLong
  // carries 1 to 8 unreversed, so a filter that compared without reversing would accept it and
  // fail.
  const uint8_t eui64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const mac::Address self{0x1234, 0x0001, eui64};
  // Data frames from short address 7 with an ack request unless said otherwise.
  const Bytes toOwn = {0x61, 0x88, 1, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00};
  const Bytes toOwnOnBroadcastPan = {0x61, 0x88, 1, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0x00};
  const Bytes broadcast = {0x61, 0x88, 1, 0x34, 0x12, 0xFF, 0xFF, 0x07, 0x00};
  const Bytes toOther = {0x61, 0x88, 1, 0x34, 0x12, 0x02, 0x00, 0x07, 0x00};
  const Bytes toOtherOnBroadcastPan = {0x61, 0x88, 1, 0xFF, 0xFF, 0x02, 0x00, 0x07, 0x00};
  const Bytes toOwnInOtherPan = {0x61, 0x88, 1, 0x21, 0x43, 0x01, 0x00, 0x07, 0x00};
  const Bytes toOwnLong = {0x61, 0x8C, 1, 0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1, 0x07, 0x00};
  const Bytes toOtherLong = {0x61, 0x8C, 1, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x07, 0x00};
  const Bytes commandToOwn = {0x63, 0x88, 1, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00};
  const Bytes noDestination = {0x61, 0x80, 1, 0x34, 0x12, 0x07, 0x00};
  const Bytes beacon = {0x00, 0x80, 1, 0x34, 0x12, 0x07, 0x00};
  const Bytes beaconOfOtherPan = {0x00, 0x80, 1, 0x21, 0x43, 0x07, 0x00};
  const Bytes beaconWithoutSource = {0x00, 0x00, 1};
  // The ack request bit 0x20 is set on purpose: an acknowledgement must not be acknowledged,
  // whatever that bit says.
  const Bytes ack = {0x22, 0x00, 1};
  struct Case {
    const char* what;
    // A reference to one of the headers above, which must outlive the table.
    const Bytes& header;
    // Whether frames for other nodes of the own PAN pass as well, which a relay needs. It widens
    // the filter only for the own PAN ID, not for the broadcast PAN.
    bool othersInPan;
    bool passes, acked;
  } cases[] = {
      {"own short address", toOwn, false, true, true},
      {"own address on the broadcast PAN", toOwnOnBroadcastPan, false, true, true},
      {"broadcast asking for an ack", broadcast, false, true, false},
      {"another node of the own PAN, relay on", toOther, true, true, false},
      {"another node of the own PAN, relay off", toOther, false, false, false},
      {"another node on the broadcast PAN, relay on", toOtherOnBroadcastPan, true, false, false},
      {"own address in another PAN", toOwnInOtherPan, true, false, false},
      {"own EUI-64, least significant octet first", toOwnLong, false, true, true},
      {"another EUI-64", toOtherLong, true, false, false},
      {"command to the own address", commandToOwn, false, true, true},
      {"data without a destination", noDestination, true, false, false},
      {"beacon of the own PAN", beacon, false, true, false},
      {"beacon of another PAN", beaconOfOtherPan, true, false, false},
      {"beacon without a source", beaconWithoutSource, true, false, false},
      {"acknowledgement", ack, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes psdu = mac::withFcs(c.header);
    mac::Header h;
    ASSERT_TRUE(mac::parseHeader(psdu.data(), psdu.size(), &h));
    EXPECT_EQ(mac::passesFilter(h, self, c.othersInPan), c.passes);
    // wantsAck does not depend on the relay setting. A frame relayed for another node passes but
    // gets no acknowledgement, which would tell the sender that its addressee had received it.
    // Broadcasts get none either, since several receivers would answer at once.
    EXPECT_EQ(mac::wantsAck(h, self), c.acked);
  }
  // A receiver that has joined no PAN takes every PAN's beacons.
  Bytes psdu = mac::withFcs(beaconOfOtherPan);
  mac::Header h;
  ASSERT_TRUE(mac::parseHeader(psdu.data(), psdu.size(), &h));
  // With the broadcast PAN ID as its own, the receiver takes the very beacon that was refused
  // above for PAN 0x1234, and does so with the relay setting off.
  EXPECT_TRUE(mac::passesFilter(h, {mac::kBroadcast, 0x0001, eui64}, false));
}

TEST(Zep, DataDatagramOnTheWireAndBack) {
  // crcMode is not set here, yet the wire carries 1 for it, so the default has to be on. Fields of
  // several octets go out most significant first, unlike those of the MAC header inside the PSDU.
  zep::Data d;
  d.channel = 15;
  d.device = 0x0102;
  d.lqi = 0x58;
  d.ntp = 0x0A0B0C0D0E0F1011ull;
  d.sequence = 0x21222324;
  d.powerReduction = 7;
  d.psdu = {0x02, 0x00, 0x07, 0xAA, 0xBB};
  // clang-format off
  const Bytes wire = {'E', 'X', 2, 1,                                // preamble, version, data
                      15, 0x01, 0x02, 1, 0x58,                       // channel, device, CRC mode, LQI
                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,  // NTP time stamp
                      0x21, 0x22, 0x23, 0x24,                        // sequence number
                      7, 0, 0, 0, 0, 0, 0, 0, 0, 0,                  // power reduction, reserved
                      5, 0x02, 0x00, 0x07, 0xAA, 0xBB};              // length, PSDU
  // clang-format on
  EXPECT_EQ(zep::encodeData(d), wire);
  zep::Data back;
  // The output for the other kind of datagram may be null: no sequence pointer for data here, no
  // data pointer for the acknowledgement below.
  ASSERT_EQ(zep::parse(wire.data(), wire.size(), &back, nullptr), zep::Kind::Data);
  EXPECT_EQ(back.channel, 15);
  EXPECT_EQ(back.device, 0x0102);
  EXPECT_TRUE(back.crcMode);
  EXPECT_EQ(back.lqi, 0x58);
  EXPECT_EQ(back.ntp, d.ntp);
  EXPECT_EQ(back.sequence, d.sequence);
  EXPECT_EQ(back.powerReduction, 7);
  EXPECT_EQ(back.psdu, d.psdu);

  const Bytes ack = {'E', 'X', 2, 2, 0x21, 0x22, 0x23, 0x24};
  EXPECT_EQ(zep::encodeAck(0x21222324), ack);
  uint32_t seq = 0;
  ASSERT_EQ(zep::parse(ack.data(), ack.size(), nullptr, &seq), zep::Kind::Ack);
  EXPECT_EQ(seq, 0x21222324u);

  // What does not fit the layout.
  auto changed = [&](size_t at, uint8_t value) {
    // Works on a copy, so each invalid datagram differs from the good one in a single octet.
    Bytes b = wire;
    b[at] = value;
    return b;
  };
  // The length octet says 5, so the datagram has to end after 32 + 5 = 37 octets; a 38th makes it
  // invalid.
  Bytes tooLong = wire;
  tooLong.push_back(0);
  // Here the length octet and the datagram's real size agree on 128, so only the PSDU limit of 127
  // is left to refuse it.
  Bytes oversized(zep::kDataHeader + 128, 0);
  // Copies the 31 octets in front of the length, which sits at offset 4 + 5 + 8 + 4 + 10 = 31.
  std::copy(wire.begin(), wire.begin() + 31, oversized.begin());
  oversized[31] = 128;
  Bytes ackTooLong = ack;
  ackTooLong.push_back(0);
  // In order: wrong preamble, version 1, unknown type, a CRC mode that is neither 0 nor 1, a
  // length one short of the octets present, the three built above, and a datagram cut before its
  // type.
  const Bytes invalid[] = {changed(0, 'Z'), changed(2, 1),  changed(3, 3),
                           changed(7, 2),   changed(31, 4), tooLong,
                           oversized,       ackTooLong,     Bytes{'E', 'X', 2}};
  for (const Bytes& b : invalid) {
    EXPECT_EQ(zep::parse(b.data(), b.size(), nullptr, nullptr), zep::Kind::Invalid)
        << testing::PrintToString(b);
  }
}

// Both messages take 12 octets, but the tail depends on the type: octet 7 holds the reason of a
// refusal or the length of a frame start, and the last four hold the sequence number or the power
// reduction and zeros.
TEST(Registration, ControlDatagramsOnTheWireAndBack) {
  registration::Message refuse;
  refuse.type = registration::Type::Refuse;
  refuse.node = 0x0102;
  refuse.channel = 26;
  refuse.reason = registration::Refusal::SourceLimit;
  refuse.sequence = 0x21222324;
  registration::Message start;
  start.type = registration::Type::FrameStart;
  start.node = 0xFFFE;
  start.channel = 11;
  start.length = 127;
  start.powerReduction = 9;
  struct Case {
    const registration::Message& message;
    Bytes wire;
  } cases[] = {
      {refuse, {'K', 'W', 1, 3, 0x01, 0x02, 26, 2, 0x21, 0x22, 0x23, 0x24}},
      {start, {'K', 'W', 1, 5, 0xFF, 0xFE, 11, 127, 9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registration::encode(c.message), c.wire);
    registration::Message back;
    ASSERT_TRUE(registration::parse(c.wire.data(), c.wire.size(), &back));
    // Encoding the parsed message again compares what the wire carries without naming the fields
    // one by one.
    EXPECT_EQ(registration::encode(back), c.wire);
  }
}

// The scale is a straight line from -100 dBm at 0 to -20 dBm at 255: -40 dBm lies 60 dB up, and 60
// * 255 / 80 = 191.25 gives 191.
TEST(Zep, LinkQualityMapsToRssiMonotonically) {
  EXPECT_EQ(zep::lqiFromDbm(-100), 0);
  EXPECT_EQ(zep::lqiFromDbm(-40), 191);
  EXPECT_EQ(zep::lqiFromDbm(-20), 255);
  EXPECT_EQ(zep::lqiFromDbm(-128), 0);  // below the range: the worst
  EXPECT_EQ(zep::lqiFromDbm(10), 255);  // above: the best
  // More than three LQI steps fall on each dB, so whole dBm values survive the round trip if the
  // way back rounds to the nearest: 191 * 80 / 255 = 59.9 must become 60, or -40 would return as
  // -41.
  for (int dbm = -100; dbm <= -20; dbm++) EXPECT_EQ(zep::dbmFromLqi(zep::lqiFromDbm(dbm)), dbm);
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop.
  for (int lqi = 1; lqi < 256; lqi++)
    EXPECT_LE(zep::dbmFromLqi((uint8_t)(lqi - 1)), zep::dbmFromLqi((uint8_t)lqi)) << lqi;
  // A forwarder's link weight of 0.1 is a weak link, not one below sensitivity.
  EXPECT_EQ(zep::dbmFromLqi(25), -92);
  // Transmit power: from +3 dBm down to the radio's -43 dBm, never more.
  EXPECT_EQ(zep::txPowerDbm(0), 3);
  // The reduction is taken off the +3 dBm maximum, 3 - 10 = -7. It reaches the floor at 46, and
  // larger values stay there.
  EXPECT_EQ(zep::txPowerDbm(10), -7);
  EXPECT_EQ(zep::txPowerDbm(46), -43);
  EXPECT_EQ(zep::txPowerDbm(255), -43);
}

TEST(Phy, AirtimeAndChannels) {
  // The constant for an acknowledgement has to agree with the general formula: 32 us per octet,
  // with 6 octets sent ahead of the PSDU. Five octets last 11 * 32 = 352 us, the longest PSDU 133
  // * 32 = 4256 us.
  EXPECT_EQ(phy::airtimeNs(mac::kAckPsdu), phy::kAckFrameNs);
  EXPECT_EQ(phy::airtimeNs(phy::kMaxPsdu), (6 + 127) * 32 * phy::kNsPerUs);
  // Checks both ends of the range 11 to 26 from inside and outside, where an off-by-one would
  // show.
  EXPECT_FALSE(phy::validChannel(10));
  EXPECT_TRUE(phy::validChannel(11));
  EXPECT_TRUE(phy::validChannel(26));
  EXPECT_FALSE(phy::validChannel(27));
}

}  // namespace
