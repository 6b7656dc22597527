// Test fixture: a powered-on module in virtual time with its UART in memory,
// and the firmware back in its reset state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "FormConfig.h"
#include "chip.h"
#include "host.h"
#include "uart.h"

// Puts every firmware global back to its reset value.
void resetFirmwareState();

// Runs the firmware from reset until module time reaches ms (the firmware
// never returns by itself). Returns how the run ended.
host::Stop::Reason runFirmwareUntil(int64_t ms);

// Lets module time pass by ms, delivering interrupts as they come.
void runFor(int64_t ms);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { powerOn(host::Config{}); }
  void powerOn(const host::Config& base) {
    host::Config c = base;
    c.clock = host::ClockMode::Virtual;
    std::string ignored;
    host::flashOpen("", &ignored);
    host::powerOn(c);
    resetFirmwareState();
  }
  // Everything printed so far, including what is still in the transmit FIFO.
  std::string output() { return host::uartTakeOutput(); }
};

// A module with its UART at 115200, interrupts on and the default record
// loaded, as the configuration console finds it.
class DefaultRecordTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    uartInit(115200, 8, PARITY_NONE, 1);
    _enableBasePri();
    formCmd();
  }
};
