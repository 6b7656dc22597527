// The physics both clocks share: power and floor, the loss draws, and the two
// forms of the overlap count.
#include "physics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "phy.h"
#include "zep.h"

namespace {

TEST(Propagation, PowerComesClampedAndNothingBelowTheFloorIsHeard) {
  air::Propagation p(air::Topology{}, 1);
  struct Case {
    uint8_t reduction;
    int rssi;
  } cases[] = {{0, -40}, {10, -50}, {46, -86}, {47, -86}, {255, -86}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reduction);
    int rssi = 0;
    ASSERT_NE(p.reach(1, 2, c.reduction, &rssi), nullptr);
    EXPECT_EQ(rssi, c.rssi);
  }
  air::Link lossless;
  EXPECT_TRUE(p.heard(lossless, zep::kLqiWorstDbm));
  EXPECT_FALSE(p.heard(lossless, zep::kLqiWorstDbm - 1));
}

// Every seeded capture rests on which calls draw: a lossy link draws whatever
// the RSSI, a lossless one never.
TEST(Propagation, OnlyALinkWithLossDraws) {
  air::Link lossy, lossless;
  lossy.loss = 0.5;
  air::Propagation plain(air::Topology{}, 5), between(air::Topology{}, 5), weak(air::Topology{}, 5);
  std::vector<bool> first, second, third;
  int lostCount = 0;
  for (int i = 0; i < 200; i++) {
    first.push_back(plain.heard(lossy, -40));
    lostCount += !first.back();
    second.push_back(between.heard(lossy, -40));
    between.heard(lossless, -40);
    between.heard(lossless, -120);
    if (i % 2 == 0)
      third.push_back(weak.heard(lossy, -40));
    else
      EXPECT_FALSE(weak.heard(lossy, -120));  // too weak, and a draw all the same
  }
  EXPECT_EQ(first, second);
  for (size_t i = 0; i < third.size(); i++) EXPECT_EQ(third[i], first[2 * i]) << i;
  EXPECT_GT(lostCount, 60);
  EXPECT_LT(lostCount, 140);
}

// The real-time form takes frames in any order, the virtual-time one in the
// order of their starts: on such frames they count the same collisions.
TEST(Overlaps, BothFormsCountAlikeForFramesInStartOrder) {
  std::mt19937_64 rng(3);
  const int64_t longest = phy::airtimeNs(phy::kMaxPsdu);
  for (int run = 0; run < 20; run++) {
    air::Overlaps anyOrder;
    air::Occupancy startOrder;
    air::ModuleStats a, b;
    int64_t start = 0;
    for (int i = 0; i < 500; i++) {
      start += (int64_t)(rng() % (uint64_t)longest);
      int64_t end = start + phy::airtimeNs(5 + rng() % (phy::kMaxPsdu - 4));
      bool delivery = rng() % 4 != 0;
      anyOrder.occupy(&a, start - longest, start, end, delivery);
      startOrder.occupy(&b, start, end, delivery);
    }
    EXPECT_EQ(a.collided, b.collided) << run;
    EXPECT_GT(a.collided, 0u);
  }
}

// A collision is counted on the link that carried each frame of it, in both
// forms: the links of a receiver add up to its statistics.
TEST(Overlaps, CollisionsGoToTheLinksThatCarriedThem) {
  std::mt19937_64 rng(7);
  const int64_t longest = phy::airtimeNs(phy::kMaxPsdu);
  air::Propagation p(air::Topology{}, 1);
  air::Overlaps anyOrder;
  air::Occupancy startOrder;
  air::ModuleStats a, b;
  air::LinkCount byStart[4];
  int64_t start = 0;
  for (int i = 0; i < 400; i++) {
    start += (int64_t)(rng() % (uint64_t)longest);
    int64_t end = start + phy::airtimeNs(5 + rng() % (phy::kMaxPsdu - 4));
    uint16_t from = (uint16_t)(rng() % 4);  // 0: the receiver's own frame
    air::LinkCount* link = from ? p.count(from, 9, true, -40 - from) : nullptr;
    anyOrder.occupy(&a, start - longest, start, end, from != 0, link);
    startOrder.occupy(&b, start, end, from != 0, from ? &byStart[from] : nullptr);
  }
  ASSERT_EQ(p.links().size(), 3u);
  uint64_t collided = 0;
  for (uint16_t from = 1; from <= 3; from++) {
    const air::LinkCount& c = p.links().at({from, 9});
    EXPECT_EQ(c.collided, byStart[from].collided) << from;
    EXPECT_GT(c.collided, 0u);
    EXPECT_EQ(c.rssiSum, -(int64_t)(40 + from) * (int64_t)c.heard);
    collided += c.collided;
  }
  EXPECT_EQ(collided, a.collided);  // none of them on the receiver's own frames
  EXPECT_EQ(a.collided, b.collided);
}

TEST(Propagation, CountsLinksByTransmitterAndWritesThem) {
  air::Propagation p(air::Topology{}, 1);
  p.count(2, 1, true, -40);
  p.count(2, 1, true, -50);
  p.count(2, 1, false, -50);
  p.count(1, 2, false, -40);
  EXPECT_EQ(p.count(0, 1, true, -40), nullptr);  // a sender without a number
  EXPECT_EQ(p.links().size(), 2u);
  std::string path = ::testing::TempDir() + "links.tsv";
  std::string error;
  ASSERT_TRUE(air::writeLinkCounts(path, p.links(), p.topology(), &error)) << error;
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[256] = {};
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(text, n),
            "transmitter\treceiver\theard\tlost\tcollided\trssi_sum\n"
            "1\t2\t0\t1\t0\t0\n"
            "2\t1\t2\t1\t0\t-90\n");
  EXPECT_FALSE(air::writeLinkCounts("/nonexistent/links.tsv", p.links(), p.topology(), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
