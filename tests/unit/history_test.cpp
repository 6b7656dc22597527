#include <gtest/gtest.h>

#include "fixture.h"
#include "history.h"

namespace {

class HistoryTest : public ModuleTest {};

struct Step {
  int16u source;
  int16u identity;
  int32u atMs;
  bool taken;
};

void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  resetFirmwareState();
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    EXPECT_EQ(frameHistoryTake(s.source, s.identity, s.atMs) != FALSE, s.taken) << "step " << i;
  }
}

TEST_F(HistoryTest, RepeatsAreDroppedWhileTheyAreYoung) {
  const int32u age = HISTORY_AGE_MS;
  run("a repeat", {{1, 0x4000, 0, true}, {1, 0x4000, 5, false}, {1, 0x4000, age - 1, false}});
  run("a new number", {{1, 0x4000, 0, true}, {1, 0x4100, 1, true}, {1, 0x4000, 2, false}});
  run("a new digest", {{1, 0x4000, 0, true}, {1, 0x4001, 1, true}});
  run("the age", {{1, 0x4000, 0, true}, {1, 0x4000, age, true}, {1, 0x4000, age + 1, false}});
  run("two sources apart",
      {{1, 0x4000, 0, true}, {2, 0x4000, 1, true}, {2, 0x4000, 2, false}, {1, 0x4000, 3, false}});
  run("each entry ages on its own", {{1, 0x4000, 0, true},
                                     {1, 0x4100, age - 10, true},
                                     {1, 0x4000, age, true},
                                     {1, 0x4100, age, false}});
  // Across the tick's wrap the age still counts.
  run("the tick wraps",
      {{1, 0x4000, 0xFFFFFFF0u, true}, {1, 0x4000, 0x10, false}, {1, 0x4000, age - 0x10, true}});
  // A frame three others back is still known; four back it is forgotten.
  run("depth", {{1, 0x0100, 0, true},
                {1, 0x0200, 1, true},
                {1, 0x0300, 2, true},
                {1, 0x0400, 3, true},
                {1, 0x0100, 4, false},
                {1, 0x0500, 5, true},
                {1, 0x0100, 6, true}});
}

// A sender that numbers its frames with 8 bits comes back to the first
// number after 256 frames: that frame is new.
TEST_F(HistoryTest, SequenceWrapAfter256FramesIsTaken) {
  for (int i = 0; i <= 256; i++) {
    EXPECT_TRUE(frameHistoryTake(7, (int16u)((i & 0xFF) << 8), (int32u)i)) << i;
  }
  EXPECT_FALSE(frameHistoryTake(7, 0x0000, 257));  // the 257th frame's repeat
}

// More sources than places: the one silent longest gives way, the others
// keep their history.
TEST_F(HistoryTest, TheLongestSilentSourceGivesWay) {
  for (int16u s = 1; s <= HISTORY_SOURCES; s++) {
    EXPECT_TRUE(frameHistoryTake(s, 0x1000, s));
  }
  EXPECT_TRUE(frameHistoryTake(1, 0x1100, 20));    // 1 heard again: now the most recent
  EXPECT_TRUE(frameHistoryTake(100, 0x1000, 21));  // takes 2's place
  EXPECT_FALSE(frameHistoryTake(1, 0x1000, 22));
  for (int16u s = 3; s <= HISTORY_SOURCES; s++) {
    EXPECT_FALSE(frameHistoryTake(s, 0x1000, 22)) << s;
  }
  EXPECT_FALSE(frameHistoryTake(100, 0x1000, 23));
  EXPECT_TRUE(frameHistoryTake(2, 0x1000, 24));  // forgotten
}

}  // namespace
