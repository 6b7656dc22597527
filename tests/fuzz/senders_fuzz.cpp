// Host bytes on the UART into the serial-to-radio sender of every transfer
// mode. Input: one byte of settings, then the bytes that the host sends.
//   settings bits 0-1: transfer mode (3 is Discharge as well, as in the main loop)
//   settings bit 2:    unicast destination (acknowledged, retried) instead of broadcast
// In Discharge and Flag+Discharge every byte from the host reaches the air once,
// in order; in every mode each frame is a frame the radio can send.
#include <string>
#include <vector>

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "UserTask.h"
#include "chip.h"
#include "frame.h"
#include "fuzz_module.h"
#include "host.h"
#include "kestrelwaves.h"
#include "uart.h"

namespace {

// Below the ring size, so that the ring cannot overrun while a frame waits.
constexpr size_t kMaxHostBytes = 2048;

struct Case {
  FuzzInput* in;
};

void runSenders(void* context) {
  FuzzInput& in = *static_cast<Case*>(context)->in;
  fuzzModuleUp();
  int8u settings = in.byte();
  int16u mode = settings & 3;
  ParaConf[PC_TRANSFER_MODE] = mode;
  ParaConf[PC_DST_ADDR] = (settings & 4) ? 0x0002 : BROADCAST_ADDR;
  brd_chk();
  std::vector<uint8_t> host = in.take(kMaxHostBytes);

  // The start of the data phase, as start-up leaves it.
  ATOMIC(rxRdptr = 0; rxUsed = 0; rxHead = 0; uartInPtr = 0;
         for (int i = 0; i < RX_QUEUE_SIZE; i++) { rxQ[i] = 0; })
  SendPKT2FT_init();
  host::uartInject(std::string(host.begin(), host.end()));

  // The main loop's send pass until the last byte has arrived, some time has
  // passed and, where the sender counts them, every byte has been claimed.
  int32u t0 = halCommonGetInt32uMillisecondTick();
  int32u lineMs = (int32u)(host.size() * 10 * 1000 / 115200) + 300;
  host::setStopTime(host::nowNs() + (int64_t)(lineMs + 60000) * host::kNsPerMs);
  std::vector<std::vector<uint8_t>> sent;
  while (halCommonGetInt32uMillisecondTick() - t0 < lineMs || (mode != 2 && uartInPtr != 0)) {
    halInternalResetWatchDog();
    switch (mode) {
      case 1:
        SendPKT2F();
        idle_lpF();
        break;
      case 2:
        SendPKT2FP();
        idle_lpFP();
        break;
      default:
        SendPKT2();
        idle_lp();
        break;
    }
    fuzzTakeTransmitted(&sent);
  }
  fuzzCheckTeardown(&sent);

  if (mode != 2) {
    // A retry repeats the sequence number of the frame before it.
    std::vector<uint8_t> aired;
    int last = -1;
    for (const std::vector<uint8_t>& f : sent) {
      if (f[FRAME_SEQ] == last) {
        continue;
      }
      last = f[FRAME_SEQ];
      fuzzCheck(f[FRAME_DATA_LENGTH] >= 1 && f[FRAME_DATA_LENGTH] <= (mode == 1 ? 92 : 100),
                "a chunk holds 1 to the mode's maximum of bytes");
      aired.insert(aired.end(), f.begin() + FRAME_PAYLOAD,
                   f.begin() + FRAME_PAYLOAD + f[FRAME_DATA_LENGTH]);
    }
    fuzzCheck(aired == host, "every host byte reaches the air once, in order");
    fuzzCheck(uartInPtr == 0, "nothing is left unclaimed in the ring");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Case c{&in};
  fuzzRun("senders", runSenders, &c);
  return 0;
}
