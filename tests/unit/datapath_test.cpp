#include <string>

#include "link_fixture.h"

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

}  // namespace
