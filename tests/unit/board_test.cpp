// The board: devices beside the models are polled however many there are; a
// reset puts the firmware's RAM back to its power-on image.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "KestrelwavesDef.h"
#include "fixture.h"
#include "transmit.h"
#include "uart.h"

namespace {

class BoardTest : public ModuleTest {};

// A device whose descriptor is readable from the start.
class ReadyPipe : public host::Device {
 public:
  std::array<int, 2> fds{-1, -1};
  int polled = 0;
  ReadyPipe() {
    if (pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
      ssize_t n = write(fds[1], "x", 1);
      (void)n;
    }
  }
  ~ReadyPipe() override {
    for (int fd : fds) {
      if (fd >= 0)
        close(fd);
    }
  }
  int pollFd(short* events) override {
    *events = POLLIN;
    return fds[0];
  }
  void onPollReady(short revents) override {
    if (revents & POLLIN)
      polled++;
  }
};

TEST_F(BoardTest, EveryRegisteredDeviceIsPolled) {
  std::vector<ReadyPipe> devices(40);
  for (ReadyPipe& d : devices) {
    ASSERT_GE(d.fds[0], 0);
    host::registerDevice(&d);
  }
  runFor(1);
  for (ReadyPipe& d : devices) host::unregisterDevice(&d);
  for (size_t i = 0; i < devices.size(); i++) EXPECT_GT(devices[i].polled, 0) << "device " << i;
}

// Initialised data (plain and pointers into other globals) and zeroed data.
TEST_F(BoardTest, FirmwareResetRestoresEveryKindOfGlobal) {
  SerialBrd = 9600;
  txPacketAttemptsLeft = 9;
  txPacketInUse = nullptr;
  rxHead = 5;
  rxQ[RX_QUEUE_SIZE - 1] = 0x55;
  ParaConf[PC_CHANNEL] = 20;
  resetFirmwareState();
  EXPECT_EQ(SerialBrd, 115200u);
  EXPECT_EQ(txPacketAttemptsLeft, 1);
  EXPECT_EQ(txPacketInUse, &txDirectQ[0].inUse);
  EXPECT_EQ(rxHead, 0);
  EXPECT_EQ(rxQ[RX_QUEUE_SIZE - 1], 0);
  EXPECT_EQ(ParaConf[PC_CHANNEL], 0);
}

}  // namespace
