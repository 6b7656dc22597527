// The physics both clocks share: power and floor, the loss draws, and the two
// forms of the overlap count.
#include "physics.h"

#include <gtest/gtest.h>

#include <random>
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

}  // namespace
