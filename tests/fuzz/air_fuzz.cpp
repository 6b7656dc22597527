// Datagrams from the air medium into a module in the data phase: the node's
// ZEP decoding, the emulated radio's filters, acknowledgements and receive
// FIFO, the receive callback and the receive pass of the transfer mode.
// Input: two bytes of settings, then records of [pause in ms][length][datagram].
//   settings[0] bits 0-1: relay mode PC_BRD_MODE, bit 2: Frame-mode pass,
//               bit 3: source address output, bit 4: CR+LF output,
//               bits 5-6: received-frame header PC_RSSI_OUT,
//               bit 7: address filtering, automatic acknowledgement and receive CRC off
//   settings[1]: RSSI threshold
// A data datagram decodes to what it encodes back to; every datagram the
// module sends back is sound ZEP with a good FCS; the slot is free at the end
// and the queue settles.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "mac_frame.h"
#include "phy.h"
#include "registration.h"
#include "zep.h"
#include "chip.h"
#include "fuzz_module.h"
#include "host.h"
#include "kestrelwaves.h"
#include "radio.h"

namespace {

constexpr int kMaxDatagrams = 16;

std::vector<std::vector<uint8_t>>* gFromModule;

void checkRoundTrip(const std::vector<uint8_t>& datagram) {
  zep::Data data;
  if (zep::parse(datagram.data(), datagram.size(), &data, nullptr) != zep::Kind::Data) {
    return;
  }
  fuzzCheck(data.psdu.size() <= phy::kMaxPsdu, "a decoded PSDU fits 127 bytes");
  std::vector<uint8_t> expected = datagram;
  std::fill(expected.begin() + 22, expected.begin() + 31, 0);  // reserved
  fuzzCheck(zep::encodeData(data) == expected, "a data datagram encodes back to itself");
}

void runAir(void* context) {
  FuzzInput& in = *static_cast<FuzzInput*>(context);
  fuzzModuleUp();
  std::vector<std::vector<uint8_t>> fromModule;
  gFromModule = &fromModule;
  host::airSetFake([](const std::vector<uint8_t>& d) { gFromModule->push_back(d); });
  int8u settings = in.byte();
  bool framePass = fuzzReceiveSettings(settings);
  boolean filters = (settings & 0x80) == 0;
  ParaConf[PC_RSSI_THRESHOLD] = in.byte();
  ST_RadioEnableAddressFiltering(filters);
  ST_RadioEnableAutoAck(filters);
  ST_RadioEnableReceiveCrc(filters);

  int64_t at = host::nowNs();
  for (int i = 0; i < kMaxDatagrams && in.left() >= 2; i++) {
    at += in.byte() * host::kNsPerMs;
    auto datagram = std::make_shared<std::vector<uint8_t>>(in.take(in.byte()));
    checkRoundTrip(*datagram);
    host::scheduleAt(at, [datagram] { host::airDeliver(*datagram); });
  }
  host::setStopTime(at + 60000 * host::kNsPerMs);
  int32u untilMs = (int32u)(at / host::kNsPerMs) + 300;
  while (halCommonGetInt32uMillisecondTick() < untilMs) {
    halInternalResetWatchDog();
    fuzzReceivePass(framePass);
    host::uartTakeOutput();
  }
  std::vector<std::vector<uint8_t>> sent;
  fuzzCheckTeardown(&sent);
  fuzzCheck(rxFramesWaiting() == 0, "the receive passes empty the receive queue");
  fuzzCheck(ST_RadioAutoAckEnabled() == filters, "acknowledging again once the queue has room");
  for (const std::vector<uint8_t>& d : fromModule) {
    registration::Message control;
    if (registration::parse(d.data(), d.size(), &control)) {
      fuzzCheck(control.type == registration::Type::Join ||
                    control.type == registration::Type::FrameStart,
                "the module only joins and announces its frames while it runs");
      continue;
    }
    zep::Data data;
    fuzzCheck(zep::parse(d.data(), d.size(), &data, nullptr) == zep::Kind::Data,
              "the module sends sound data datagrams");
    fuzzCheck(mac::fcsGood(data.psdu.data(), data.psdu.size()),
              "every PSDU the module sends is a frame with a good FCS");
  }
  gFromModule = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  fuzzRun("air", runAir, &in);
  return 0;
}
