/*
 * Brings a simulated module to the data phase, runs a fuzz target's body on it and turns broken
 * expectations into an abort. A body first powers the module up, then changes settings and feeds
 * input, collecting transmitted frames in a vector it owns, and ends with the teardown checks. The
 * firmware's queue, ring and settings are globals, so each power-up has to reset them.
 */
#include "fuzz_module.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../unit/fixture.h"
#include "FormConfig.h"
#include "chip.h"
#include "frame.h"
#include "host.h"
#include "kestrelwaves.h"
#include "radio.h"
#include "transmit.h"
#include "uart.h"

void fuzzModuleUp() {
  host::Config config;
  config.clock = host::ClockMode::Virtual;
  std::string ignored;
  host::flashOpen("", &ignored);
  host::powerOn(config);
  resetFirmwareState();
  formCmd();
  uartInit(115200, 8, PARITY_NONE, 1);
  ST_RadioWake();
  _enableBasePri();
}

void fuzzCheck(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "fuzz: invariant broken: %s\n", what);
    abort();
  }
}

// The end of what the module printed, for the report of a crash.
static void showUartTail(void) {
  // Taking the output drains it, so only what was printed since a body last took it can appear
  // here.
  std::string out = host::uartTakeOutput();
  size_t from = out.size() > 600 ? out.size() - 600 : 0;
  fprintf(stderr, "fuzz: the UART's last output at %lld ms:\n",
          (long long)(host::nowNs() / host::kNsPerMs));
  for (size_t i = from; i < out.size(); i++) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed and print as
    // eight hex digits.
    unsigned char c = (unsigned char)out[i];
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      fputc(c, stderr);
    } else {
      fprintf(stderr, "\\x%02X", c);
    }
  }
  fputc('\n', stderr);
}

// A failed fuzzCheck aborts on the spot and does not pass through these handlers; they see only
// what the host throws.
void fuzzRun(const char* target, void (*body)(void* context), void* context) {
  const char* failure = nullptr;
  try {
    body(context);
  } catch (const host::Halt&) {
    failure = "the firmware halted on an assertion";
  } catch (const host::WatchdogReset&) {
    failure = "the watchdog expired";
  } catch (const host::Stop&) {
    failure = "the run did not end in its time";
  }
  if (failure != nullptr) {
    showUartTail();
    fprintf(stderr, "fuzz %s: %s\n", target, failure);
    abort();
  }
}

void fuzzTick(int32u ms) {
  int32u t0 = halCommonGetInt32uMillisecondTick();
  // The unsigned difference survives a wrap of the tick: from 0xFFFFFFF0 to 0x10 gives 32 ms.
  while (halCommonGetInt32uMillisecondTick() - t0 < ms) {
    halInternalResetWatchDog();
    txTick();
  }
}

void fuzzCheckTransmitted(std::vector<std::vector<uint8_t>>* sent) {
  for (const std::vector<uint8_t>& f : *sent) {
    fuzzCheck(!f.empty() && f[0] + 1u == f.size(), "a transmitted frame has its length byte");
    fuzzCheck(f[0] <= FRAME_MAX_LENGTH, "a transmitted frame fits 127 bytes");
    // Must precede the next check, which reads a byte inside the link header.
    fuzzCheck(f[0] >= FRAME_OVERHEAD, "a transmitted frame holds the whole link header");
    fuzzCheck(f[FRAME_DATA_LENGTH] == f[0] - FRAME_OVERHEAD,
              "a transmitted frame carries exactly the data its link header announces");
  }
}

void fuzzCheckQueueSettled() {
  fuzzTick(1000);
  for (const TxQueueType& slot : txDirectQ) {
    fuzzCheck(!slot.inUse, "no frame is left in the transmit queue");
  }
  fuzzCheck(!txPacketInFlight, "no frame is left on the air");
}

void fuzzCheckRing() {
  fuzzCheck(rxHead < RX_QUEUE_SIZE && rxTail < RX_QUEUE_SIZE, "ring indices below 3072");
  // Unlike head and tail, this index may rest one past the last slot, at 3072.
  fuzzCheck(rxRdptr <= RX_QUEUE_SIZE, "the data consumer's index at most 3072");
  fuzzCheck(rxQueMaxSize == RX_QUEUE_SIZE, "the ring size stays 3072");
}

void fuzzTakeTransmitted(std::vector<std::vector<uint8_t>>* sent) {
  std::vector<std::vector<uint8_t>> more = host::radioTakeTransmitted();
  sent->insert(sent->end(), more.begin(), more.end());
}

void fuzzCheckTeardown(std::vector<std::vector<uint8_t>>* sent) {
  // Settling can transmit more frames, so it comes before the take, and while the stop time still
  // bounds it.
  fuzzCheckQueueSettled();
  fuzzCheckRing();
  fuzzTakeTransmitted(sent);
  host::setStopTime(host::kNever);
  fuzzCheckTransmitted(sent);
}

// For example, 0x2D gives relay mode 1, source output on, CR+LF off, header 1 and returns true.
// Bit 7 is left to the caller.
bool fuzzReceiveSettings(uint8_t settings) {
  ParaConf[PC_BRD_MODE] = settings & 3;
  ParaConf[PC_SRC_OUT] = (settings >> 3) & 1;
  ParaConf[PC_CRLF_OUT] = (settings >> 4) & 1;
  ParaConf[PC_RSSI_OUT] = (settings >> 5) & 3;
  return (settings & 4) != 0;
}

void fuzzReceivePass(bool framePass) {
  if (framePass) {
    processRxPacketF();
  } else {
    processRxPacket();
  }
}
