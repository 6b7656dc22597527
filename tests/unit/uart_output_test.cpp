#include <string>

#include "chip.h"
#include "fixture.h"
#include "uart.h"

namespace {

// At 4800 bit/s three kilobytes take over six seconds on the line, three
// watchdog periods: a blocking print must not let the watchdog reset the module.
TEST_F(ModuleTest, LongBlockingPrintAtTheSlowestSpeedKeepsTheWatchdogFed) {
  halInit();
  uartInit(4800, 8, PARITY_NONE, 1);
  std::string text(3000, 'x');
  int64_t start = host::nowNs();
  EXPECT_NO_THROW(__write(1, (const unsigned char*)text.data(), text.size()));
  EXPECT_GT(host::nowNs() - start, 6000 * host::kNsPerMs);
  EXPECT_EQ(output(), text);
}

}  // namespace
