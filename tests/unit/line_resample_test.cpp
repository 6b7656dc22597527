// A serial line between two different speeds, as the pty backend models it
// when the host's line settings are not the module's.
#include <gtest/gtest.h>

#include <vector>

#include "models.h"

namespace {

using host::LineByte;

std::vector<LineByte> resample(std::vector<uint8_t> bytes, uint32_t tx, uint32_t rx) {
  return host::lineResample(bytes.data(), bytes.size(), tx, rx);
}

bool operator==(const LineByte& a, const LineByte& b) {
  return a.byte == b.byte && a.frameError == b.frameError;
}

TEST(LineResample, EqualSpeedsPassEveryByte) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; i++) all.push_back((uint8_t)i);
  std::vector<LineByte> got = resample(all, 115200, 115200);
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) EXPECT_TRUE(got[i] == (LineByte{all[i], false})) << i;
  // A UART's real rate differs a little from the nominal one: still every bit right.
  got = resample(all, 115384, 115200);
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(got[i].byte, all[i]) << i;
}

TEST(LineResample, OtherSpeedsGiveWhatAReceiverWouldSample) {
  struct Case {
    std::vector<uint8_t> sent;
    uint32_t tx, rx;
    std::vector<LineByte> expected;
  } cases[] = {
      // Twice as fast a receiver: the long start bit of 0x00 fills its whole frame.
      {{0x00}, 9600, 19200, {{0x00, true}}},
      // ... and 0xFF reads as its start bit followed by ones.
      {{0xFF}, 9600, 19200, {{0xFE, false}}},
      // Half as fast a receiver: no start bit of 0x55 lasts to its middle.
      {{0x55, 0x55, 0x55, 0x55}, 19200, 9600, {}},
      // A slow host's carriage return at 115200: three frames of low line, none complete.
      {{'\r'}, 9600, 115200, {{0x00, true}, {0x00, true}, {0x00, true}}},
  };
  for (const Case& c : cases) {
    std::vector<LineByte> got = resample(c.sent, c.tx, c.rx);
    ASSERT_EQ(got.size(), c.expected.size()) << c.tx << " to " << c.rx;
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_TRUE(got[i] == c.expected[i])
          << c.tx << " to " << c.rx << ": byte " << i << " is " << (int)got[i].byte;
  }
  // Text sent at 115200 to a 9600 receiver comes out short and wrong.
  std::vector<uint8_t> text(std::begin("FlashROM Initialize Succeeded!!"),
                            std::end("FlashROM Initialize Succeeded!!") - 1);
  std::vector<LineByte> got = resample(text, 115200, 9600);
  EXPECT_LT(got.size(), text.size() / 4);
}

}  // namespace
