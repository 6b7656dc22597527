// The air medium's logic: topology files, registrations, delivery over links,
// and the datagrams it refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "medium.h"
#include "phy.h"
#include "reference_fcs.h"
#include "topology.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Topology, ParsesLinksBothWaysOneWayAndComments) {
  std::istringstream in(
      "# three nodes in a row\n"
      "1 2 -40\n"
      "  2   3 -75 0.25   # lossy\n"
      "\n"
      "3 > 4 -90 1\n"
      "1 2 -50\n");  // a later line replaces the earlier one
  air::Topology t;
  std::string error;
  ASSERT_TRUE(t.parse(in, &error)) << error;
  ASSERT_NE(t.link(1, 2), nullptr);
  EXPECT_EQ(t.link(1, 2)->rssi, -50);
  EXPECT_EQ(t.link(2, 1)->rssi, -50);
  EXPECT_EQ(t.link(3, 2)->rssi, -75);
  EXPECT_DOUBLE_EQ(t.link(2, 3)->loss, 0.25);
  EXPECT_DOUBLE_EQ(t.link(1, 2)->loss, 0.0);
  ASSERT_NE(t.link(3, 4), nullptr);
  EXPECT_EQ(t.link(4, 3), nullptr);
  EXPECT_EQ(t.link(1, 3), nullptr);
}

TEST(Topology, WithoutAFileEveryModuleHearsEveryOther) {
  air::Topology t;
  ASSERT_NE(t.link(7, 9), nullptr);
  EXPECT_EQ(t.link(7, 9)->rssi, -40);
  EXPECT_EQ(t.link(7, 9)->loss, 0.0);
  // Two senders with one device ID hear each other; a file cannot link them.
  EXPECT_NE(t.link(7, 7), nullptr);
  std::istringstream in("7 9 -50\n");
  std::string error;
  ASSERT_TRUE(t.parse(in, &error)) << error;
  EXPECT_EQ(t.link(7, 7), nullptr);
}

TEST(Topology, RejectsBadLinesWithTheirNumber) {
  const char* bad[][2] = {
      {"1 2\n", "line 1: expected"},
      {"1 2 -40 0.1 9\n", "line 1: expected"},
      {"# ok\n0 2 -40\n", "line 2: node numbers"},
      {"1 65536 -40\n", "line 1: node numbers"},
      {"1 x -40\n", "line 1: node numbers"},
      {"1 1 -40\n", "line 1: a link needs two different nodes"},
      {"1 2 -40.5\n", "line 1: RSSI"},
      {"1 2 -129\n", "line 1: RSSI"},
      {"1 2 -40 1.5\n", "line 1: LOSS"},
      {"1 2 -40 -0.1\n", "line 1: LOSS"},
      {"1 2 -40 nan\n", "line 1: LOSS"},
      {"1 > 2\n", "line 1: expected"},
      // Senders by address and port.
      {"1 127.0.0.1 -40\n", "line 1: '127.0.0.1' has no port"},
      {"1 127.0.0.1: -40\n", "line 1: '127.0.0.1:' has no port"},
      {"[::1] > 2 -40\n", "line 1: '[::1]' has no port"},
      {"1 127.0.0.1:0 -40\n", "line 1: '127.0.0.1:0': the port goes from 1 to 65535"},
      {"1 127.0.0.1:65536 -40\n", "line 1: '127.0.0.1:65536': the port goes"},
      {"1 [::1]:70000 -40\n", "line 1: '[::1]:70000': the port goes"},
      {"# ok\n1 2 -40\n1 > 127.0.0.1:+5 -40\n", "line 3: '127.0.0.1:+5': the port goes"},
      {"1 127.0.0.256:17900 -40\n", "line 1: '127.0.0.256:17900': '127.0.0.256' is no IPv4"},
      {"1 localhost:17900 -40\n", "line 1: 'localhost:17900': 'localhost' is no IPv4"},
      {"1 127.1:17900 -40\n", "line 1: '127.1:17900': '127.1' is no IPv4"},
      {"1 ::1:17900 -40\n", "line 1: '::1:17900': an IPv6 address goes in brackets"},
      {"1 [::1:17900 -40\n", "line 1: '[::1:17900': an IPv6 address goes in brackets"},
      {"1 [::g]:17900 -40\n", "line 1: '[::g]:17900': '::g' is no IPv6"},
      {"1 [127.0.0.1]:17900 -40\n", "line 1: '[127.0.0.1]:17900': '127.0.0.1' is no IPv6"},
      {"1 [::1]x17900 -40\n", "line 1: '[::1]x17900': expected ':PORT'"},
      {"[::1]:5 [0::1]:5 -40\n", "line 1: a link needs two different nodes"},
      {"127.0.0.1:5 > [::ffff:127.0.0.1]:5 -40\n", "line 1: a link needs two different nodes"},
      {"127.0.0.1:5 2 -129\n", "line 1: RSSI"},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c[0]);
    std::istringstream in(c[0]);
    air::Topology t;
    std::string error;
    EXPECT_FALSE(t.parse(in, &error));
    EXPECT_EQ(error.rfind(c[1], 0), 0u) << error;
  }
}

sockaddr_in v4(uint32_t address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons((uint16_t)port);
  in.sin_addr.s_addr = htonl(address);
  return in;
}

sockaddr_in6 v6(const char* address, int port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons((uint16_t)port);
  EXPECT_EQ(inet_pton(AF_INET6, address, &in6.sin6_addr), 1);
  return in6;
}

template <typename Address>
air::Party named(const air::Topology& t, const Address& a) {
  return t.named((const sockaddr*)&a, sizeof a);
}

// Other software's senders are named by address and port, in either line
// form and beside node numbers; one sender has one name however it is written.
TEST(Topology, NamesSendersByAddressAndPort) {
  std::istringstream in(
      "1 127.0.0.1:17900 -50\n"
      "[::1]:17901 > 127.0.0.1:17900 -60 0.5\n"
      "[0:0::1]:17901 2 -70\n"
      "[::FFFF:127.0.0.1]:17902 > 3 -80\n");
  air::Topology t;
  std::string error;
  ASSERT_TRUE(t.parse(in, &error)) << error;
  air::Party a = named(t, v4(INADDR_LOOPBACK, 17900));
  air::Party b = named(t, v6("::1", 17901));
  air::Party c = named(t, v4(INADDR_LOOPBACK, 17902));
  EXPECT_GT(a, 65535u);
  EXPECT_GT(b, 65535u);
  EXPECT_EQ(std::set<air::Party>({a, b, c}).size(), 3u);
  EXPECT_EQ(named(t, v6("::ffff:127.0.0.1", 17902)), c);  // as a dual-stack socket sees it
  EXPECT_EQ(named(t, v6("::ffff:127.0.0.1", 17900)), a);
  EXPECT_EQ(named(t, v4(INADDR_LOOPBACK, 17901)), 0u);
  EXPECT_EQ(named(t, v4(INADDR_LOOPBACK + 1, 17900)), 0u);
  EXPECT_EQ(named(t, v6("::2", 17901)), 0u);
  EXPECT_EQ(t.address(a), "127.0.0.1:17900");
  EXPECT_EQ(t.address(b), "[::1]:17901");
  EXPECT_EQ(t.address(c), "127.0.0.1:17902");
  EXPECT_EQ(t.address(3), "");
  ASSERT_NE(t.link(1, a), nullptr);
  EXPECT_EQ(t.link(1, a)->rssi, -50);
  EXPECT_EQ(t.link(a, 1)->rssi, -50);
  ASSERT_NE(t.link(b, a), nullptr);
  EXPECT_DOUBLE_EQ(t.link(b, a)->loss, 0.5);
  EXPECT_EQ(t.link(a, b), nullptr);
  EXPECT_EQ(t.link(b, 2)->rssi, -70);
  EXPECT_EQ(t.link(2, b)->rssi, -70);
  EXPECT_EQ(t.link(c, 3)->rssi, -80);
  EXPECT_EQ(t.link(3, c), nullptr);
  EXPECT_EQ(t.link(a, a), nullptr);
  // A file without addresses names nobody.
  std::istringstream plain("1 2 -40\n");
  ASSERT_TRUE(t.parse(plain, &error)) << error;
  EXPECT_EQ(named(t, v4(INADDR_LOOPBACK, 17900)), 0u);
}

air::Endpoint endpoint(int port, uint32_t address = INADDR_LOOPBACK) {
  air::Endpoint e;
  auto* in = (sockaddr_in*)&e.addr;
  in->sin_family = AF_INET;
  in->sin_port = htons((uint16_t)port);
  in->sin_addr.s_addr = htonl(address);
  e.length = sizeof(sockaddr_in);
  return e;
}

// A module's datagram: link quality "best", as other software sends it too.
Bytes zep(uint16_t device, uint8_t channel, Bytes psdu, uint8_t powerReduction = 0,
          uint32_t seq = 1) {
  zep::Data d;
  d.device = device;
  d.channel = channel;
  d.lqi = zep::kLqiBest;
  d.powerReduction = powerReduction;
  d.sequence = seq;
  d.psdu = std::move(psdu);
  return zep::encodeData(d);
}

// A module's join or leave.
Bytes control(registration::Type type, uint16_t node, uint8_t channel = 11, uint32_t seq = 1) {
  registration::Message m;
  m.type = type;
  m.node = node;
  m.channel = channel;
  m.sequence = seq;
  return registration::encode(m);
}
Bytes joining(uint16_t node, uint8_t channel = 11, uint32_t seq = 1) {
  return control(registration::Type::Join, node, channel, seq);
}

// Another stack's board announcing itself: a ZEP hello, device 0 unless told.
Bytes hello(uint8_t channel, uint16_t device = 0) {
  Bytes d = zep(device, channel, {});
  d[3] = zep::kTypeHello;
  return d;
}

Bytes frame(uint8_t seq) {
  return reference::withFcs({0x41, 0x88, seq, 0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00, 'h', 'i'});
}

class MediumTest : public ::testing::Test {
 protected:
  std::vector<air::Outgoing> out;
  int64_t now = 1000000000;

  void send(air::Medium& m, int port, const Bytes& datagram, uint32_t address = INADDR_LOOPBACK) {
    out.clear();
    m.receive(datagram.data(), datagram.size(), endpoint(port, address), now, &out);
  }
  // The air's only answer to a join, if it is of that type.
  static bool answer(const std::vector<air::Outgoing>& answer, registration::Type type,
                     registration::Message* m) {
    return answer.size() == 1 &&
           registration::parse(answer[0].datagram.data(), answer[0].datagram.size(), m) &&
           m->type == type;
  }
  // The air's answer to a join: refused, and why.
  static bool refused(const std::vector<air::Outgoing>& out, uint16_t node,
                      registration::Refusal* why) {
    registration::Message m;
    if (!answer(out, registration::Type::Refuse, &m))
      return false;
    *why = m.reason;
    return m.node == node;
  }
  void join(air::Medium& m, int port, uint16_t node, uint8_t channel = 11,
            uint32_t address = INADDR_LOOPBACK) {
    send(m, port, joining(node, channel, 77), address);
    registration::Message welcome;
    ASSERT_TRUE(answer(out, registration::Type::Welcome, &welcome));
    EXPECT_EQ(welcome.sequence, 77u);  // the join's own sequence number
    EXPECT_EQ(welcome.node, node);
  }
  static air::Topology topology(const char* text) {
    std::istringstream in(text);
    air::Topology t;
    std::string error;
    EXPECT_TRUE(t.parse(in, &error)) << error;
    return t;
  }
  static int portOf(const air::Outgoing& o) { return ntohs(((sockaddr_in*)&o.to.addr)->sin_port); }
};

TEST_F(MediumTest, DeliversToModulesOnTheChannelThatHearTheSender) {
  air::Medium m(topology("1 2 -60\n1 > 3 -70\n4 1 -30\n"), 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  join(m, 5003, 3);
  join(m, 5004, 4, 12);  // another channel
  join(m, 5005, 5);      // no link
  std::vector<Bytes> captured;
  m.onFrame = [&](const Bytes& psdu, uint16_t, uint8_t) { captured.push_back(psdu); };
  send(m, 5001, zep(1, 11, frame(9)));  // at full power
  ASSERT_EQ(out.size(), 2u);
  std::map<int, zep::Data> got;
  for (auto& o : out) {
    zep::Data d;
    ASSERT_EQ(zep::parse(o.datagram.data(), o.datagram.size(), &d, nullptr), zep::Kind::Data);
    got[portOf(o)] = d;
  }
  EXPECT_EQ(zep::dbmFromLqi(got[5002].lqi), -60);
  EXPECT_EQ(zep::dbmFromLqi(got[5003].lqi), -70);
  EXPECT_EQ(got[5002].device, 1);  // the sender's node number
  EXPECT_EQ(got[5002].channel, 11);
  EXPECT_TRUE(got[5002].crcMode);
  EXPECT_EQ(got[5002].psdu, frame(9));
  EXPECT_EQ(captured, std::vector<Bytes>{frame(9)});

  // One way: 3 hears 1, 1 does not hear 3. A weaker sender is received weaker.
  send(m, 5003, zep(3, 11, frame(10)));
  EXPECT_TRUE(out.empty());
  send(m, 5002, zep(2, 11, frame(11), /*-7 dBm*/ 10));
  ASSERT_EQ(out.size(), 1u);
  zep::Data d;
  zep::parse(out[0].datagram.data(), out[0].datagram.size(), &d, nullptr);
  EXPECT_EQ(zep::dbmFromLqi(d.lqi), -70);  // -60 dBm link, 10 dB below full power

  // After a channel change the module hears channel 12.
  join(m, 5001, 1, 12);
  send(m, 5004, zep(4, 12, frame(12)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(portOf(out[0]), 5001);
  EXPECT_EQ(m.stats().at(1).sent, 1u);
  EXPECT_EQ(m.stats().at(1).delivered, 2u);
}

// The sender's LQI byte is no power claim, and a power claim reaches no further
// than the radio's range: nobody is heard louder than at full power.
TEST_F(MediumTest, TransmitPowerComesClampedAndWeakFramesAreNotHeard) {
  air::Medium m(topology("1 2 -50\n1 3 -95\n"), 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  join(m, 5003, 3);
  struct Case {
    const char* what;
    uint8_t lqi, powerReduction;
    int at2, at3;  // dBm; 0: not heard
  } cases[] = {
      {"full power", zep::kLqiBest, 0, -50, -95},
      {"LQI 0 from other software", 0, 0, -50, -95},
      {"-7 dBm", zep::kLqiBest, 10, -60, 0},
      {"-43 dBm", zep::kLqiBest, 46, -96, 0},
      {"a claim below -43 dBm", zep::kLqiBest, 255, -96, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zep::Data d;
    d.device = 1;
    d.channel = 11;
    d.lqi = c.lqi;
    d.powerReduction = c.powerReduction;
    d.psdu = frame(1);
    send(m, 5001, zep::encodeData(d));
    std::map<int, int> heard;
    for (auto& o : out) {
      zep::Data got;
      ASSERT_EQ(zep::parse(o.datagram.data(), o.datagram.size(), &got, nullptr), zep::Kind::Data);
      heard[portOf(o)] = zep::dbmFromLqi(got.lqi);
    }
    EXPECT_EQ(heard.count(5002) ? heard[5002] : 0, c.at2);
    EXPECT_EQ(heard.count(5003) ? heard[5003] : 0, c.at3);
    now += 10 * 1000000;  // the next frame after this one has left the air
  }
  EXPECT_EQ(m.stats().at(3).lost, 3u);  // too weak at 3
}

TEST_F(MediumTest, MalformedAndUntrustedDatagramsAreDroppedAndCounted) {
  air::Medium m(air::Topology{}, 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  Bytes good = zep(1, 11, frame(1));
  Bytes wrongLength = good;
  wrongLength[31] = 20;
  Bytes truncated(good.begin(), good.begin() + 20);
  Bytes lqiMode = good;
  lqiMode[7] = 0;
  Bytes badVersion = good;
  badVersion[2] = 1;
  Bytes tooShortPsdu = zep(1, 11, {0x41, 0x88});
  Bytes badChannel = zep(1, 27, frame(1));
  Bytes noDevice = zep(0, 11, frame(1));
  Bytes emptyPsdu = zep(1, 11, {});
  Bytes oversized(32 + 200, 0);
  std::memcpy(oversized.data(), good.data(), 32);
  oversized[31] = 200;
  Bytes shortJoin = joining(1);
  shortJoin.pop_back();
  Bytes unknownType = joining(1);
  unknownType[3] = 9;
  for (const Bytes& d :
       {Bytes{}, Bytes{'E', 'X'}, wrongLength, truncated, lqiMode, badVersion, tooShortPsdu,
        badChannel, noDevice, emptyPsdu, oversized, zep::encodeAck(5), shortJoin, unknownType,
        joining(1, 0), joining(0), control(registration::Type::Welcome, 1)}) {
    send(m, 5001, d);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(m.drops().malformed, 17u);
  send(m, 5009, good);  // a newcomer whose number is taken
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().refused, 1u);
  send(m, 5009, control(registration::Type::Leave, 1));  // it holds nothing
  EXPECT_EQ(m.drops().unregistered, 1u);
  send(m, 5001, zep(2, 11, frame(1)));  // claims to be node 2
  send(m, 5001, zep(1, 12, frame(1)));  // not the channel it registered
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().mismatched, 2u);
  EXPECT_EQ(m.frames(), 0u);
  send(m, 5001, good);
  EXPECT_EQ(out.size(), 1u);
  std::string report = m.report(1.0);
  EXPECT_NE(report.find("17 malformed, 1 from unregistered senders, 2 with another"),
            std::string::npos)
      << report;
}

// Other ZEP software never joins: a hello or its first frame registers it, it
// gets no answer, and its frames may change number and channel.
TEST_F(MediumTest, OtherSoftwareRegistersByItsFirstDatagram) {
  air::Medium m(air::Topology{}, 1);
  std::vector<std::string> lines;
  m.onLog = [&](const std::string& line) { lines.push_back(line); };
  join(m, 5001, 1);
  send(m, 6001, hello(11));  // a board that announces itself
  EXPECT_TRUE(out.empty());
  send(m, 5001, zep(1, 11, frame(1)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(portOf(out[0]), 6001);
  zep::Data d;
  send(m, 6001, zep(7, 11, frame(2)));  // its number comes with its first frame
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(portOf(out[0]), 5001);
  ASSERT_EQ(zep::parse(out[0].datagram.data(), out[0].datagram.size(), &d, nullptr),
            zep::Kind::Data);
  EXPECT_EQ(d.device, 7);
  send(m, 6002, zep(8, 11, frame(3)));  // one that sends at once: registered by that frame
  EXPECT_EQ(out.size(), 2u);
  // It moved to channel 12: our module does not hear it; other software gets
  // every channel and filters, uncounted.
  send(m, 6002, zep(8, 12, frame(4)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(portOf(out[0]), 6001);
  send(m, 5001, zep(1, 11, frame(5)));
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(m.stats().at(7).delivered, 2u);
  EXPECT_EQ(m.stats().at(8).delivered, 0u);
  send(m, 6003, zep(1, 11, frame(6)));  // a number that a live module has
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().refused, 1u);
  EXPECT_EQ(m.drops().malformed + m.drops().unregistered + m.drops().mismatched, 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "node 1 joined from 127.0.0.1:5001 on channel 11",
                       "a ZEP sender without a node number joined from 127.0.0.1:6001 on "
                       "channel 11",
                       "node 7 joined from 127.0.0.1:6001 on channel 11",
                       "node 8 joined from 127.0.0.1:6002 on channel 11",
                       "refused node 1 from 127.0.0.1:6003: node 1 is registered from "
                       "127.0.0.1:5001"}));
  // It keeps nothing alive: silent for longer than a module may be, it is kept.
  now += air::Medium::kExpiryNs * 2;
  join(m, 5001, 1);
  m.expire(now);
  EXPECT_EQ(m.registered(), 3u);
  now += air::Medium::kForeignExpiryNs;
  join(m, 5001, 1);
  m.expire(now);
  EXPECT_EQ(m.registered(), 1u);
}

TEST_F(MediumTest, LinkLossFollowsTheSeededProbability) {
  air::Medium m(topology("1 2 -40 0.5\n1 3 -40 1\n1 4 -40\n"), 42);
  join(m, 5001, 1);
  join(m, 5002, 2);
  join(m, 5003, 3);
  join(m, 5004, 4);
  for (int i = 0; i < 1000; i++) {
    send(m, 5001, zep(1, 11, frame((uint8_t)i)));
    now += 10000000;
  }
  const auto& s = m.stats();
  EXPECT_EQ(s.at(2).delivered + s.at(2).lost, 1000u);
  EXPECT_GT(s.at(2).lost, 420u);
  EXPECT_LT(s.at(2).lost, 580u);
  EXPECT_EQ(s.at(3).delivered, 0u);
  EXPECT_EQ(s.at(4).lost, 0u);
  EXPECT_EQ(s.at(4).delivered, 1000u);
  // The same seed gives the same draws.
  air::Medium again(topology("1 2 -40 0.5\n1 3 -40 1\n1 4 -40\n"), 42);
  join(again, 5001, 1);
  join(again, 5002, 2);
  join(again, 5003, 3);
  join(again, 5004, 4);
  for (int i = 0; i < 1000; i++) send(again, 5001, zep(1, 11, frame((uint8_t)i)));
  EXPECT_EQ(again.stats().at(2).lost, s.at(2).lost);
}

TEST_F(MediumTest, OverlappingAirtimeAtAReceiverCountsAsCollision) {
  // 1 and 3 cannot hear each other; both reach 2.
  air::Medium m(topology("1 2 -40\n2 3 -40\n"), 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  join(m, 5003, 3);
  int64_t airtime = phy::airtimeNs(frame(0).size());
  send(m, 5001, zep(1, 11, frame(1)));
  now += airtime / 2;
  send(m, 5003, zep(3, 11, frame(2)));  // hidden from 1, overlaps at 2
  now += airtime * 2;
  send(m, 5001, zep(1, 11, frame(3)));  // clear
  now += airtime * 2;
  send(m, 5002, zep(2, 11, frame(4)));
  now += airtime / 2;
  send(m, 5001, zep(1, 11, frame(5)));  // 2 is still sending: lost at 2
  EXPECT_EQ(m.stats().at(2).delivered, 4u);
  EXPECT_EQ(m.stats().at(2).collided, 3u);
  // 1 sent frame 5 while frame 4 from 2 reached it: half duplex, lost there.
  EXPECT_EQ(m.stats().at(1).collided, 1u);
  EXPECT_EQ(m.stats().at(3).collided, 0u);
}

// Our module says when its frame starts: the air tells our modules that hear
// it (not other software), and places the frame from there when it comes,
// however late. A frame nobody announced ended on its arrival.
TEST_F(MediumTest, AFrameStartPlacesOurFrameAndReachesOnlyOurModules) {
  air::Medium m(air::Topology{}, 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  join(m, 5003, 3, 12);      // another channel
  send(m, 6001, hello(11));  // other software
  send(m, 6002, zep(7, 11, frame(0)));
  registration::Message start;
  start.type = registration::Type::FrameStart;
  start.node = 1;
  start.channel = 11;
  start.length = (uint8_t)frame(1).size();
  int64_t airtime = phy::airtimeNs(start.length);
  const int64_t ms = 1000000;
  now += 10 * ms;
  send(m, 5001, registration::encode(start));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(portOf(out[0]), 5002);
  EXPECT_EQ(out[0].datagram, registration::encode(start));
  // Its datagram comes 2.5 ms late; the other software's frame ended in the
  // meantime, 2 ms after ours.
  now += airtime + 2 * ms;
  send(m, 6002, zep(7, 11, frame(2)));
  now += ms / 2;
  send(m, 5001, zep(1, 11, frame(1)));
  EXPECT_EQ(out.size(), 3u);  // to 2, 6001 and 6002
  EXPECT_EQ(m.stats().at(2).collided, 0u);
  // The same without the frame start: both ended on arrival and overlap.
  now += 10 * ms;
  send(m, 6002, zep(7, 11, frame(3)));
  now += ms / 2;
  send(m, 5001, zep(1, 11, frame(4)));
  EXPECT_EQ(m.stats().at(2).collided, 2u);
  EXPECT_EQ(m.drops().malformed + m.drops().unregistered + m.drops().mismatched, 0u);
  // Only a module that joined says when its frames start, as itself.
  send(m, 6002, registration::encode(start));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().unregistered, 1u);
  send(m, 5002, registration::encode(start));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().mismatched, 1u);
}

// A start that came late, 2 ms after the frame began: its contents come at
// the frame's end, before the end its start announced, and the answer sent
// after them overlaps nothing.
TEST_F(MediumTest, AFrameWhoseStartCameLateEndsWithItsContents) {
  air::Medium m(air::Topology{}, 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  Bytes data = frame(1);
  data.insert(data.end() - 2, 90, 'x');  // some 3.7 ms on the air
  Bytes ack = reference::withFcs({0x02, 0x00, 1});
  auto startOf = [](uint16_t node, const Bytes& psdu) {
    registration::Message start;
    start.type = registration::Type::FrameStart;
    start.node = node;
    start.channel = 11;
    start.length = (uint8_t)psdu.size();
    return registration::encode(start);
  };
  const int64_t ms = 1000000;
  send(m, 5001, startOf(1, data));
  now += phy::airtimeNs(data.size()) - 2 * ms;
  send(m, 5001, zep(1, 11, data));
  now += ms / 5;
  // The acknowledgement's contents go with its start, and it stays on the
  // air for its airtime.
  send(m, 5002, startOf(2, ack));
  send(m, 5002, zep(2, 11, ack));
  EXPECT_EQ(m.stats().at(1).delivered, 1u);
  EXPECT_EQ(m.stats().at(2).delivered, 1u);
  EXPECT_EQ(m.stats().at(1).collided, 0u);
  EXPECT_EQ(m.stats().at(2).collided, 0u);
  now += phy::airtimeNs(ack.size()) / 2;
  send(m, 5001, startOf(1, data));
  now += phy::airtimeNs(data.size());
  send(m, 5001, zep(1, 11, data));
  EXPECT_EQ(m.stats().at(1).collided, 1u);
}

TEST_F(MediumTest, SilentModulesAreForgotten) {
  air::Medium m(air::Topology{}, 1);
  join(m, 5001, 1);
  join(m, 5002, 2);
  now += air::Medium::kExpiryNs / 2;
  join(m, 5001, 1);  // keep-alive
  now += air::Medium::kExpiryNs / 2 + 1;
  m.expire(now);
  EXPECT_EQ(m.registered(), 1u);
  send(m, 5001, zep(1, 11, frame(1)));
  EXPECT_TRUE(out.empty());
}

TEST_F(MediumTest, ANodeNumberBelongsToOneLiveModule) {
  air::Medium m(air::Topology{}, 1);
  std::vector<std::string> lines;
  m.onLog = [&](const std::string& line) { lines.push_back(line); };
  join(m, 5001, 3);
  registration::Refusal why;
  for (int attempt = 0; attempt < 3; attempt++) {
    send(m, 5002, joining(3, 11, 9));
    ASSERT_TRUE(refused(out, 3, &why));
    EXPECT_EQ(why, registration::Refusal::DuplicateNode);
  }
  // Refused the same way when an accepted module changes to a taken number.
  join(m, 5003, 4);
  send(m, 5003, joining(3));
  ASSERT_TRUE(refused(out, 3, &why));
  EXPECT_EQ(m.registered(), 2u);
  EXPECT_EQ(m.drops().refused, 4u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "node 3 joined from 127.0.0.1:5001 on channel 11",
                       "refused node 3 from 127.0.0.1:5002: node 3 is registered from "
                       "127.0.0.1:5001",
                       "node 4 joined from 127.0.0.1:5003 on channel 11",
                       "refused node 3 from 127.0.0.1:5003: node 3 is registered from "
                       "127.0.0.1:5001"}));
  // Frames of the refused endpoint go nowhere (refused again, logged once).
  send(m, 5002, zep(3, 11, frame(1)));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(m.drops().refused, 5u);

  // The holder ends: the number is free at once.
  lines.clear();
  send(m, 5001, control(registration::Type::Leave, 3));
  EXPECT_TRUE(out.empty());
  join(m, 5002, 3);
  // A holder gone silent gives its number to a newcomer before it expires.
  now += air::Medium::kExpiryNs + 1;
  join(m, 5009, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"node 3 at 127.0.0.1:5001 left (ended)",
                                             "node 3 joined from 127.0.0.1:5002 on channel 11",
                                             "node 3 at 127.0.0.1:5002 left (silent for 5 s)",
                                             "node 3 joined from 127.0.0.1:5009 on channel 11"}));
  // A leave from an endpoint that does not hold the number changes nothing.
  send(m, 5003, control(registration::Type::Leave, 3));
  EXPECT_EQ(m.registered(), 2u);
}

TEST_F(MediumTest, OneAddressCannotFillTheTable) {
  air::Medium m(air::Topology{}, 1);
  std::vector<std::string> lines;
  m.onLog = [&](const std::string& line) {
    if (line.rfind("refused", 0) == 0)
      lines.push_back(line);
  };
  const uint32_t flooder = 0xC0000201, other = 0xC0000202;  // 192.0.2.1 and .2
  for (size_t i = 0; i < air::Medium::kMaxPerSource; i++) {
    send(m, 6000 + (int)i, joining((uint16_t)(100 + i)), flooder);
    ASSERT_EQ(out.size(), 1u);
  }
  registration::Refusal why;
  for (int i = 0; i < 10; i++) {
    send(m, 7000 + i, joining((uint16_t)(1000 + i)), flooder);
    ASSERT_TRUE(refused(out, (uint16_t)(1000 + i), &why));
    EXPECT_EQ(why, registration::Refusal::SourceLimit);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"refused modules from 192.0.2.1: it has 256 "
                                            "registered, the most one address may have"});
  // Another address still gets in.
  send(m, 5001, joining(1), other);
  registration::Message welcome;
  EXPECT_TRUE(answer(out, registration::Type::Welcome, &welcome));
  // One of the flood leaves: room for one more, and the next refusal is logged again.
  now += air::Medium::kExpiryNs / 2;
  for (size_t i = 1; i < air::Medium::kMaxPerSource; i++)
    send(m, 6000 + (int)i, joining((uint16_t)(100 + i)), flooder);
  now += air::Medium::kExpiryNs / 2 + 1;
  m.expire(now);
  send(m, 7000, joining(1000), flooder);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(refused(out, 1000, &why));
  send(m, 7001, joining(1001), flooder);
  EXPECT_TRUE(refused(out, 1001, &why));
  EXPECT_EQ(lines.size(), 2u);

  // Other addresses fill the rest: then the table itself is full.
  uint16_t node = 2000;
  for (uint32_t address = other; m.registered() < air::Medium::kMaxModules; address++) {
    for (int port = 6000;
         port < 6000 + (int)air::Medium::kMaxPerSource && m.registered() < air::Medium::kMaxModules;
         port++)
      send(m, port, joining(node++), address);
  }
  send(m, 9000, joining(65000), 0xC0000264);
  ASSERT_TRUE(refused(out, 65000, &why));
  EXPECT_EQ(why, registration::Refusal::TableFull);
  EXPECT_EQ(m.registered(), air::Medium::kMaxModules);
}

// A burst of hellos fills the table, but holds it only for seconds: then a
// newcomer takes the place of the longest silent one. A sender that has sent
// a frame keeps its place.
TEST_F(MediumTest, ABurstOfHellosCannotHoldTheTable) {
  air::Medium m(air::Topology{}, 1);
  for (uint32_t i = 0; m.registered() < air::Medium::kMaxModules; i++)
    send(m, 10000 + (int)(i / 4), hello(11), INADDR_LOOPBACK + i % 4);
  send(m, 30000, zep(9, 11, frame(1)), 0xC0000201);  // no room for a board that sends
  EXPECT_EQ(m.registered(), air::Medium::kMaxModules);
  registration::Refusal why;
  send(m, 5001, joining(1));
  ASSERT_TRUE(refused(out, 1, &why));
  EXPECT_EQ(why, registration::Refusal::TableFull);
  now += air::Medium::kHelloOnlyNs + 1;
  send(m, 10000, zep(7, 11, frame(2)), INADDR_LOOPBACK);  // the first hello's sender, framed
  join(m, 5001, 1);
  EXPECT_EQ(m.registered(), air::Medium::kMaxModules);
  // The framed sender is still there: a frame from our module reaches it.
  send(m, 5001, zep(1, 11, frame(3)));
  bool reached = false;
  for (const air::Outgoing& o : out) reached = reached || portOf(o) == 10000;
  EXPECT_TRUE(reached);
  // The places of hello-only senders go one at a time, as they are needed.
  join(m, 5002, 2);
  EXPECT_EQ(m.registered(), air::Medium::kMaxModules);

  // Where every place is of senders that sent frames, the table is full.
  air::Medium framed(air::Topology{}, 1);
  for (uint16_t i = 0; framed.registered() < air::Medium::kMaxModules; i++)
    send(framed, 10000 + i, zep((uint16_t)(100 + i), 11, frame(1)));
  now += air::Medium::kHelloOnlyNs + 1;
  send(framed, 5001, joining(1));
  ASSERT_TRUE(refused(out, 1, &why));
  EXPECT_EQ(why, registration::Refusal::TableFull);
}

// Our module keeps its number through a stall: other software that names it
// shares it as a label, and the module's keep-alive after the stall is
// welcomed. Only another of our modules takes the number of a lapsed one.
TEST_F(MediumTest, OurModulesKeepTheirNumberThroughAStall) {
  air::Medium m(air::Topology{}, 1);
  join(m, 5001, 1);
  now += air::Medium::kExpiryNs + 1;
  send(m, 6001, hello(11, 1));
  send(m, 6002, zep(1, 11, frame(1)));
  EXPECT_EQ(m.drops().refused, 0u);
  join(m, 5001, 1);  // back before the air forgot it
  send(m, 5001, zep(1, 11, frame(2)));
  EXPECT_EQ(out.size(), 2u);
  now += air::Medium::kExpiryNs + 1;
  send(m, 6002, zep(1, 11, frame(3)));
  m.expire(now);  // forgotten, and back after it
  EXPECT_EQ(m.registered(), 2u);
  join(m, 5001, 1);
  send(m, 5001, zep(1, 11, frame(4)));
  EXPECT_EQ(out.size(), 2u);
  // Another of ours takes the number once it has lapsed, not before.
  registration::Refusal why;
  send(m, 5002, joining(1));
  ASSERT_TRUE(refused(out, 1, &why));
  now += air::Medium::kExpiryNs + 1;
  join(m, 5002, 1);
  send(m, 5001, joining(1));
  ASSERT_TRUE(refused(out, 1, &why));
  EXPECT_EQ(why, registration::Refusal::DuplicateNode);
}

// Boards of one binary share a device ID (a label): each address and port is
// its own sender. A hello without a channel gets every channel's frames until
// the board says its channel; a restarted board (a new port) is heard at once.
TEST_F(MediumTest, SendersOfOneDeviceIdAreToldApartByAddressAndPort) {
  const uint16_t kShared = 52128;
  air::Medium m(air::Topology{}, 1);
  std::vector<std::string> lines;
  m.onLog = [&](const std::string& line) { lines.push_back(line); };
  join(m, 5001, 1);
  join(m, 5002, 2, 12);
  send(m, 6001, hello(0, kShared));
  send(m, 6002, hello(0, kShared));
  EXPECT_EQ(m.registered(), 4u);
  std::set<int> to;
  send(m, 5001, zep(1, 11, frame(1)));
  for (const air::Outgoing& o : out) to.insert(portOf(o));
  EXPECT_EQ(to, (std::set<int>{6001, 6002}));
  send(m, 5002, zep(2, 12, frame(2)));
  EXPECT_EQ(out.size(), 2u);
  send(m, 6001, zep(kShared, 11, frame(3)));
  to.clear();
  for (const air::Outgoing& o : out) {
    to.insert(portOf(o));
    zep::Data d;
    ASSERT_EQ(zep::parse(o.datagram.data(), o.datagram.size(), &d, nullptr), zep::Kind::Data);
    EXPECT_EQ(d.device, kShared);
  }
  EXPECT_EQ(to, (std::set<int>{5001, 6002}));
  send(m, 6003, zep(kShared, 11, frame(4)));  // 6001 restarted on a new port
  EXPECT_EQ(out.size(), 3u);
  send(m, 5001, zep(1, 11, frame(5)));
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(m.drops().refused, 0u);
  // Only the frames on a board's channel (or before it has one) count at it.
  EXPECT_EQ(m.stats().at(kShared).sent, 2u);
  EXPECT_EQ(m.stats().at(kShared).delivered, 2 + 2 + 1 + 2 + 3u);
  EXPECT_EQ(lines[2], "node 52128 joined from 127.0.0.1:6001 on no channel yet");
}

// A sender the topology names by address and port has that entry's links,
// whatever its device ID; one not named keeps its label's. Both ways, between
// two such senders and between one and our module.
TEST_F(MediumTest, ASenderNamedByAddressTakesThatEntrysLinks) {
  const uint16_t kShared = 52128;
  air::Medium m(topology("1 127.0.0.1:6001 -50\n"
                         "127.0.0.1:6001 > 127.0.0.1:6002 -60\n"
                         "1 52128 -70\n"),
                1);
  std::vector<std::string> lines;
  m.onLog = [&](const std::string& line) { lines.push_back(line); };
  join(m, 5001, 1);
  send(m, 6001, hello(11, kShared));
  send(m, 6002, hello(11, kShared));
  send(m, 6003, hello(11, kShared));  // not named: the label's links
  EXPECT_EQ(lines[1],
            "node 52128 joined from 127.0.0.1:6001 on channel 11 (linked by address: "
            "127.0.0.1:6001 in the topology)");
  EXPECT_EQ(lines[3], "node 52128 joined from 127.0.0.1:6003 on channel 11");
  auto heard = [&](int from, uint16_t device) {
    send(m, from, zep(device, 11, frame(1)));
    std::map<int, int> rssi;
    for (const air::Outgoing& o : out) {
      zep::Data d;
      EXPECT_EQ(zep::parse(o.datagram.data(), o.datagram.size(), &d, nullptr), zep::Kind::Data);
      EXPECT_EQ(d.device, device);
      rssi[portOf(o)] = zep::dbmFromLqi(d.lqi);
    }
    return rssi;
  };
  using Heard = std::map<int, int>;
  EXPECT_EQ(heard(5001, 1), (Heard{{6001, -50}, {6003, -70}}));
  EXPECT_EQ(heard(6001, kShared), (Heard{{5001, -50}, {6002, -60}}));
  EXPECT_EQ(heard(6002, kShared), Heard{});
  EXPECT_EQ(heard(6003, kShared), (Heard{{5001, -70}}));
  // Named whatever device ID it sends: a new one changes none of its links.
  EXPECT_EQ(heard(6001, 7), (Heard{{5001, -50}, {6002, -60}}));
  // Each link counts apart, however many senders share a label, and is
  // written by the name the file gives its ends (the frames, all sent at one
  // instant, collide).
  std::string path = ::testing::TempDir() + "named-links.tsv";
  std::string error;
  ASSERT_TRUE(air::writeLinkCounts(path, m.links(), m.topology(), &error)) << error;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "transmitter\treceiver\theard\tlost\tcollided\trssi_sum\n"
            "1\t52128\t1\t0\t1\t-70\n"
            "1\t127.0.0.1:6001\t1\t0\t1\t-50\n"
            "52128\t1\t1\t0\t1\t-70\n"
            "127.0.0.1:6001\t1\t2\t0\t2\t-100\n"
            "127.0.0.1:6001\t127.0.0.1:6002\t2\t0\t2\t-120\n");
}

// On loopback come all the modules of one machine: each sender is its own source there.
TEST_F(MediumTest, OneMachinesModulesAllRegisterFromLoopback) {
  air::Medium m(air::Topology{}, 1);
  const uint16_t count = air::Medium::kMaxPerSource + 44;
  for (uint16_t i = 0; i < count; i++) join(m, 20000 + i, (uint16_t)(1 + i));
  for (uint16_t i = 0; i < 4; i++)
    join(m, 20000 + i, (uint16_t)(1000 + i), 11, INADDR_LOOPBACK + 7);  // 127.0.0.8, the same ports
  EXPECT_EQ(m.registered(), count + 4u);
  EXPECT_EQ(m.drops().refused, 0u);
  // A frame reaches every one of them.
  send(m, 20000, zep(1, 11, frame(1)));
  EXPECT_EQ(out.size(), count + 3u);

  air::Endpoint v6;
  auto* in6 = (sockaddr_in6*)&v6.addr;
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_loopback;
  in6->sin6_port = htons(5000);
  v6.length = sizeof(sockaddr_in6);
  EXPECT_EQ(v6.source(), "[::1]:5000");
  EXPECT_EQ(endpoint(5000, 0xC0000201).source(), "192.0.2.1");
}

}  // namespace
