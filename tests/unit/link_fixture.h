// A module brought up as the data phase leaves it, for calling the radio-link
// functions directly: default record, radio ids set, UART at 115200, interrupts on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FormConfig.h"
#include "KestrelwavesDef.h"
#include "chip.h"
#include "fixture.h"
#include "frame.h"
#include "radio.h"
#include "result.h"
#include "transmit.h"
#include "uart.h"

using Bytes = std::vector<uint8_t>;

class LinkTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    formCmd();
    uartInit(115200, 8, PARITY_NONE, 1);
    ST_RadioWake();
    _enableBasePri();
  }

  static int32u tick() { return halCommonGetInt32uMillisecondTick(); }

  // Runs the queue for ms milliseconds of module time, as the waits do.
  static void tickFor(int32u ms) {
    int32u t0 = tick();
    while (tick() - t0 < ms) {
      halInternalResetWatchDog();
      txTick();
    }
  }

  // A frame from this node to dst carrying data, built as the senders build it.
  static Bytes frameTo(int16u dst, const Bytes& data) {
    int8u packet[FRAME_BUFFER_SIZE] = {};
    for (size_t i = 0; i < data.size(); i++) packet[FRAME_PAYLOAD + i] = data[i];
    frameBuild(packet, dst, (int8u)data.size());
    return Bytes(packet, packet + packet[0] + 1);
  }

  static void enqueue(Bytes frame) {
    enqueueTxPacket(TRUE, frameDestination(frame.data()), frame.data(), 0);
  }
};
