// Frames from the air into the receive callback, then the receive pass of the
// transfer mode, in every relay mode. Input: four bytes of settings, then
// records of [rssi][length][frame bytes from the frame control on].
//   settings[0] bits 0-1: relay mode PC_BRD_MODE (0 none, 1 multi-hop, 2 course, 3 unknown)
//               bit 2:    Frame-mode pass (processRxPacketF) instead of processRxPacket
//               bit 3:    source address output, bit 4: CR+LF output
//               bits 5-6: received-frame header PC_RSSI_OUT
//   settings[1..2]: this node's short address; settings[3]: RSSI threshold
// The length byte is the radio's: it may claim up to 255 bytes, the buffer
// always holds what it claims. Every frame leaves the slot free for the next,
// every relayed copy is a frame the radio can send, and the queue settles.
#include <vector>

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "chip.h"
#include "fuzz_module.h"
#include "host.h"
#include "kestrelwaves.h"
#include "radio.h"

namespace {

constexpr int kMaxFrames = 16;

void runReceive(void* context) {
  FuzzInput& in = *static_cast<FuzzInput*>(context);
  fuzzModuleUp();
  bool framePass = fuzzReceiveSettings(in.byte());
  ParaConf[PC_SRC_ADDR] = in.word();
  ParaConf[PC_RSSI_THRESHOLD] = in.byte();
  ST_RadioSetNodeId(ParaConf[PC_SRC_ADDR]);
  host::setStopTime(host::nowNs() + 60000 * host::kNsPerMs);

  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kMaxFrames && in.left() >= 2; i++) {
    int8s rssi = (int8s)in.byte();
    std::vector<uint8_t> frame = in.take(in.byte());
    std::vector<uint8_t> packet;
    packet.push_back((uint8_t)frame.size());
    packet.insert(packet.end(), frame.begin(), frame.end());
    int32u level = _disableBasePri();
    ST_RadioReceiveIsrCallback(packet.data(), FALSE, halCommonGetInt32uMillisecondTick(), 0, rssi);
    _writeBasePri(level);
    fuzzReceivePass(framePass);
    fuzzCheck(rxFramesWaiting() == 0, "the receive pass frees the frame's place");
    fuzzTakeTransmitted(&sent);
    host::uartTakeOutput();
  }
  fuzzCheckTeardown(&sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  fuzzRun("receive", runReceive, &in);
  return 0;
}
