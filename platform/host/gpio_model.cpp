// GPIO ports A, B and C, external interrupt D and the interrupt controller's
// enable and pending registers.
#include "chip.h"
#include "models.h"
#include "pins.h"

namespace host {
namespace {

struct Gpio {
  uint32_t out[3] = {0, 0, 0};
  int config[GPIO_PIN_COUNT] = {};
  bool driven[GPIO_PIN_COUNT] = {};  // level driven from outside, for inputs
  bool lastLevel[GPIO_PIN_COUNT] = {};
  uint32_t changed = 0;
  uint32_t irqdSel = 0, intCfgD = 0, intFlag = 0;
  bool rxLevel = true;  // the idle UART line is high
} gGpio;
GpioChangeHook gChangeHook = nullptr;  // outlives resets: it belongs to the process

// Push-pull outputs show their output bit; inputs and alternate-function pins
// (driven by a peripheral, such as the radio's transmit-active signal) show
// the level driven from outside.
bool isOutput(int pin) {
  return gGpio.config[pin] == GPIOCFG_OUT;
}

bool levelOf(int pin) {
  if (pin == PIN_UART_RXD)
    return gGpio.rxLevel;
  if (isOutput(pin))
    return (gGpio.out[pin / 8] >> (pin % 8)) & 1;
  return gGpio.driven[pin];
}

// Latches level changes for the sleep service and edge interrupt D.
void sample() {
  for (int pin = 0; pin < GPIO_PIN_COUNT; pin++) {
    bool level = levelOf(pin);
    if (level != gGpio.lastLevel[pin]) {
      gGpio.lastLevel[pin] = level;
      gGpio.changed |= 1u << pin;
      if (gChangeHook)
        gChangeHook(pin, level);
      if ((int)gGpio.irqdSel == pin && ((gGpio.intCfgD >> GPIOINTMOD_BIT) & 7) != 0) {
        gGpio.intFlag |= INT_IRQDFLAG;
        irqSetPending(IRQ_IRQD, true);
      }
    }
  }
}

}  // namespace

void gpioSetChangeHook(GpioChangeHook hook) {
  gChangeHook = hook;
}

void gpioConfigure(int pin, int code) {
  if (pin < 0 || pin >= GPIO_PIN_COUNT)
    return;
  gGpio.config[pin] = code;
  sample();
}

void gpioRxPinActivity() {
  // A character's start bit and its data edges.
  gGpio.rxLevel = false;
  sample();
  gGpio.rxLevel = true;
  sample();
}

uint32_t gpioTakeChanges(uint32_t mask) {
  uint32_t c = gGpio.changed & mask;
  gGpio.changed &= ~mask;
  return c;
}

namespace {

bool gpioRegRead(RegId reg, uint32_t* value) {
  switch (reg) {
    case REG_GPIO_PAOUT:
      *value = gGpio.out[0];
      return true;
    case REG_GPIO_PBOUT:
      *value = gGpio.out[1];
      return true;
    case REG_GPIO_PCOUT:
      *value = gGpio.out[2];
      return true;
    case REG_GPIO_PAIN:
    case REG_GPIO_PBIN:
    case REG_GPIO_PCIN: {
      int port = reg - REG_GPIO_PAIN;
      uint32_t v = 0;
      for (int bit = 0; bit < 8; bit++) v |= (uint32_t)levelOf(port * 8 + bit) << bit;
      *value = v;
      return true;
    }
    case REG_GPIO_IRQDSEL:
      *value = gGpio.irqdSel;
      return true;
    case REG_GPIO_INTCFGD:
      *value = gGpio.intCfgD;
      return true;
    case REG_INT_GPIOFLAG:
      *value = gGpio.intFlag;
      return true;
    default:
      return false;
  }
}

bool gpioRegWrite(RegId reg, uint32_t value) {
  switch (reg) {
    case REG_GPIO_PAOUT:
      gGpio.out[0] = value & 0xFF;
      break;
    case REG_GPIO_PBOUT:
      gGpio.out[1] = value & 0xFF;
      break;
    case REG_GPIO_PCOUT:
      gGpio.out[2] = value & 0xFF;
      break;
    case REG_GPIO_PBSET:
      gGpio.out[1] |= value & 0xFF;
      break;
    case REG_GPIO_PBCLR:
      gGpio.out[1] &= ~value & 0xFF;
      break;
    case REG_GPIO_IRQDSEL:
      gGpio.irqdSel = value & 0x1F;
      break;
    case REG_GPIO_INTCFGD:
      gGpio.intCfgD = value;
      break;
    case REG_INT_GPIOFLAG:
      gGpio.intFlag &= ~value;
      break;
    default:
      return false;
  }
  sample();
  return true;
}

class GpioModel : public Model {
 public:
  void reset() override {
    gGpio = Gpio{};
    for (int pin = 0; pin < GPIO_PIN_COUNT; pin++)
      gGpio.driven[pin] = true;  // pulled up by default
    gGpio.driven[PIN_CONFIG_ENABLE] = config().configPinHigh;
    for (int pin = 0; pin < GPIO_PIN_COUNT; pin++) gGpio.lastLevel[pin] = levelOf(pin);
  }
  bool regRead(RegId reg, uint32_t* value) override { return gpioRegRead(reg, value); }
  bool regWrite(RegId reg, uint32_t value) override { return gpioRegWrite(reg, value); }
};
GpioModel gModel;

}  // namespace

Model& gpioModel() {
  return gModel;
}

void gpioDrive(int gpio, bool high) {
  if (gpio < 0 || gpio >= GPIO_PIN_COUNT)
    return;
  gGpio.driven[gpio] = high;
  sample();
}

bool gpioLevel(int gpio) {
  return gpio >= 0 && gpio < GPIO_PIN_COUNT && levelOf(gpio);
}
int gpioConfig(int gpio) {
  return gpio >= 0 && gpio < GPIO_PIN_COUNT ? gGpio.config[gpio] : 0;
}

}  // namespace host
