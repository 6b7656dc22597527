// Memory-mapped addresses of the registers that the firmware reaches through
// regRead/regWrite (ids and bits in platform/include/regs.h).
//
// Known here: the interrupt controller registers are the Cortex-M3's own
// (ARMv7-M system control space), the same on every chip of the class.
//
// NOT known here: the addresses of the chip's peripherals - serial controller 1,
// timer 1, the GPIO ports, external interrupt D and the chip-level interrupt
// configuration and flag registers. They are given by the chip's reference
// manual, which this project does not have, and are deliberately not guessed.
// They are marked kRegUnmapped: regRead returns 0 for them and regWrite drops
// the value, so the image links and never touches memory that it does not
// know. Filling in this table is the whole of the work to drive the real chip.
#pragma once

#include "regs.h"

enum : int32u { kRegUnmapped = 0 };

struct RegAddress {
  RegId id;
  int32u address;
};

// In RegId order; checked below.
constexpr RegAddress kRegAddresses[] = {
    // serial controller 1: not known here
    {REG_SC1_DATA, kRegUnmapped},
    {REG_SC1_UARTSTAT, kRegUnmapped},
    {REG_SC1_UARTCFG, kRegUnmapped},
    {REG_SC1_MODE, kRegUnmapped},
    {REG_SC1_UARTPER, kRegUnmapped},
    {REG_SC1_UARTFRAC, kRegUnmapped},
    {REG_SC1_INTMODE, kRegUnmapped},
    {REG_INT_SC1CFG, kRegUnmapped},
    {REG_INT_SC1FLAG, kRegUnmapped},
    // timer 1: not known here
    {REG_TIM1_CR1, kRegUnmapped},
    {REG_TIM1_CNT, kRegUnmapped},
    {REG_TIM1_PSC, kRegUnmapped},
    {REG_TIM1_ARR, kRegUnmapped},
    {REG_TIM1_CCR1, kRegUnmapped},
    {REG_TIM1_EGR, kRegUnmapped},
    {REG_TIM1_CCER, kRegUnmapped},
    {REG_TIM1_OR, kRegUnmapped},
    {REG_INT_TIM1CFG, kRegUnmapped},
    {REG_INT_TIM1FLAG, kRegUnmapped},
    // GPIO ports A, B, C: not known here
    {REG_GPIO_PAOUT, kRegUnmapped},
    {REG_GPIO_PBOUT, kRegUnmapped},
    {REG_GPIO_PCOUT, kRegUnmapped},
    {REG_GPIO_PAIN, kRegUnmapped},
    {REG_GPIO_PBIN, kRegUnmapped},
    {REG_GPIO_PCIN, kRegUnmapped},
    {REG_GPIO_PBSET, kRegUnmapped},
    {REG_GPIO_PBCLR, kRegUnmapped},
    // external interrupt D: not known here
    {REG_GPIO_IRQDSEL, kRegUnmapped},
    {REG_GPIO_INTCFGD, kRegUnmapped},
    {REG_INT_GPIOFLAG, kRegUnmapped},
    // interrupt controller: NVIC set-enable, clear-enable and clear-pending, lines 0 to 31
    {REG_INT_CFGSET, 0xE000E100u},
    {REG_INT_CFGCLR, 0xE000E180u},
    {REG_INT_PENDCLR, 0xE000E280u},
};

constexpr bool regAddressTableInOrder() {
  for (int i = 0; i < REG_COUNT; i++) {
    if (kRegAddresses[i].id != i) {
      return false;
    }
  }
  return true;
}
static_assert(sizeof kRegAddresses / sizeof kRegAddresses[0] == REG_COUNT,
              "one address per register id");
static_assert(regAddressTableInOrder(), "register addresses listed in RegId order");

// NVIC interrupt priority registers (one byte per line) and the level that the
// firmware's atomic sections raise the base-priority mask to. Every line runs at
// kIrqPriority, so they never pre-empt each other and kMaskLevel masks them all.
// Both use only the top bits, which every Cortex-M3 implements.
enum : int32u {
  kNvicIpr = 0xE000E400u,
  kIrqLines = 32,
  kIrqPriority = 0x80u,
  kMaskLevel = 0x40u,
};
