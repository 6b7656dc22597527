// Keystrokes into the configuration console: the module starts from reset with
// the configuration-enable pin high, the host types, and whatever follows the
// start command is host data for the data phase that the console set up.
// Input: chunks of [pause in 10 ms][length][bytes]; each chunk starts on the
// line after its pause, as a person or a host program would type.
// The firmware must neither halt nor let the watchdog expire, and the ring and
// every frame it sends stay sound.
#include <memory>
#include <string>
#include <vector>

#include "../unit/fixture.h"
#include "fuzz_module.h"
#include "host.h"

namespace {

constexpr int kMaxChunks = 64;
constexpr int64_t kTailMs = 3000;

void runConsole(void* context) {
  FuzzInput& in = *static_cast<FuzzInput*>(context);
  host::Config config;
  config.clock = host::ClockMode::Virtual;
  config.configPinHigh = true;
  std::string ignored;
  host::flashOpen("", &ignored);
  host::powerOn(config);
  resetFirmwareState();

  int64_t at = 0;
  for (int i = 0; i < kMaxChunks && in.left() >= 2; i++) {
    at += in.byte() * 10 * host::kNsPerMs;
    std::vector<uint8_t> chunk = in.take(in.byte());
    auto bytes = std::make_shared<std::string>(chunk.begin(), chunk.end());
    host::scheduleAt(at, [bytes] { host::uartInject(*bytes); });
  }
  host::Stop::Reason reason = runFirmwareUntil(at / host::kNsPerMs + kTailMs);
  fuzzCheck(reason == host::Stop::RunForElapsed, "the firmware runs until it is stopped");
  host::uartTakeOutput();
  fuzzCheckRing();
  std::vector<std::vector<uint8_t>> sent = host::radioTakeTransmitted();
  fuzzCheckTransmitted(&sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  fuzzRun("console", runConsole, &in);
  return 0;
}
