/*
 * Prints through kwPrintf on an emulated module and compares the text leaving its UART with what
 * standard printf formatting gives.
 */
#include <cstdio>
#include <string>

#include "chip.h"
#include "fixture.h"
#include "kw_stdio.h"
#include "uart.h"

namespace {

class PrintfTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Must follow the base set-up, which resets the firmware's globals.
    uartInit(921600, 8, PARITY_NONE, 1);
  }
};

TEST_F(PrintfTest, FormatsLikeTheStandardLibrary) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // Takes the output after each call, so a case sees only its own text.
  auto print = [this](auto... args) {
    kwPrintf(args...);
    return output();
  };
  Case cases[] = {
      {print(" %04X", 0x3E8), " 03E8"},
      {print(" %04X", 0xFFFF), " FFFF"},
      {print("%d", -5), "-5"},
      {print("%d", 65535), "65535"},
      {print("[status=%d]", 76), "[status=76]"},
      {print("%x", 0xBEEF), "beef"},
      {print("%c|%5s|%-3d|", 'q', "ab", 7), "q|   ab|7  |"},
      {print("%05d %ld %u %%", -42, 123456789L, 4000000000u), "-0042 123456789 4000000000 %"},
      {print("%s", "@00A"), "@00A"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_F(PrintfTest, LongTextsArePrintedWhole) {
  std::string text(1000, 'k');
  // The return value counts characters: 1000 letters plus the exclamation mark.
  EXPECT_EQ(kwPrintf("%s!", text.c_str()), 1001);
  EXPECT_EQ(output(), text + "!");
}

}  // namespace
