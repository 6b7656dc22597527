// The peripheral registers that the firmware drives itself: serial controller 1
// as UART, timer 1, GPIO outputs and inputs, external interrupt D and the
// interrupt controller's enable and pending bits.
//
// The firmware reaches every register through regRead/regWrite. On the chip
// these are single volatile accesses; on the host they enter the register
// models, which is where interrupts are delivered.
#pragma once

#include "kw_types.h"

enum RegId : int8u {
  // serial controller 1
  REG_SC1_DATA,
  REG_SC1_UARTSTAT,
  REG_SC1_UARTCFG,
  REG_SC1_MODE,
  REG_SC1_UARTPER,
  REG_SC1_UARTFRAC,
  REG_SC1_INTMODE,
  REG_INT_SC1CFG,
  REG_INT_SC1FLAG,
  // timer 1
  REG_TIM1_CR1,
  REG_TIM1_CNT,
  REG_TIM1_PSC,
  REG_TIM1_ARR,
  REG_TIM1_CCR1,
  REG_TIM1_EGR,
  REG_TIM1_CCER,
  REG_TIM1_OR,
  REG_INT_TIM1CFG,
  REG_INT_TIM1FLAG,
  // GPIO ports A, B, C
  REG_GPIO_PAOUT,
  REG_GPIO_PBOUT,
  REG_GPIO_PCOUT,
  REG_GPIO_PAIN,
  REG_GPIO_PBIN,
  REG_GPIO_PCIN,
  REG_GPIO_PBSET,
  REG_GPIO_PBCLR,
  // external interrupt D
  REG_GPIO_IRQDSEL,
  REG_GPIO_INTCFGD,
  REG_INT_GPIOFLAG,
  // interrupt controller
  REG_INT_CFGSET,
  REG_INT_CFGCLR,
  REG_INT_PENDCLR,
  REG_COUNT
};

// SC1_MODE
enum : int32u { SC1_MODE_DISABLED = 0, SC1_MODE_UART = 1 };

// SC1_UARTSTAT
enum : int32u {
  SC_UARTRXVAL = 1u << 0,   // a received byte is waiting
  SC_UARTTXFREE = 1u << 1,  // the transmit FIFO has room
  SC_UARTRXOVF = 1u << 2,   // the byte at the head of the receive FIFO follows an overrun
  SC_UARTFRMERR = 1u << 3,  // ... has a frame error
  SC_UARTPARERR = 1u << 4,  // ... has a parity error
  SC_UARTTXIDLE = 1u << 5,  // nothing left to send
};

// SC1_UARTCFG
enum : int32u {
  SC_UART8BIT = 1u << 0,
  SC_UARTPAR = 1u << 1,
  SC_UARTODD = 1u << 2,
  SC_UART2STP = 1u << 3,
  SC_UARTFLOW = 1u << 4,
};

// SC1_INTMODE
enum : int32u { SC_RXVALLEVEL = 1u << 0 };

// INT_SC1CFG / INT_SC1FLAG
enum : int32u {
  INT_SCRXVAL = 1u << 0,
  INT_SCTXFREE = 1u << 1,
  INT_SCTXIDLE = 1u << 2,
  INT_SCRXOVF = 1u << 3,
  INT_SCFRMERR = 1u << 4,
  INT_SCPARERR = 1u << 5,
};

// TIM1_CR1
enum : int32u {
  TIM_CEN = 1u << 0,   // counter enabled
  TIM_URS = 1u << 2,   // update interrupt from overflow or underflow only
  TIM_OPM = 1u << 3,   // one-pulse mode (clear: continuous)
  TIM_DIR = 1u << 4,   // down-counting
  TIM_CMS = 3u << 5,   // centre-aligned modes (clear: edge-aligned)
  TIM_ARBE = 1u << 7,  // auto-reload preload
};
// TIM1_EGR
enum : int32u { TIM_UG = 1u << 0 };
// TIM1_OR: clock selection (clear: peripheral clock)
enum : int32u { TIM_EXTRIGSEL = 3u << 0 };
// INT_TIM1CFG / INT_TIM1FLAG
enum : int32u { INT_TIMUIF = 1u << 0, INT_TIM_ALL = 0x1E5Fu };

// GPIO_INTCFGD: trigger in bits 5..7
enum : int32u {
  GPIOINTMOD_BIT = 5,
  GPIOINTMOD_BOTH_EDGES = 3,
};
// INT_GPIOFLAG
enum : int32u { INT_IRQDFLAG = 1u << 3 };

// Interrupt controller lines (INT_CFGSET, INT_CFGCLR, INT_PENDCLR)
enum : int32u {
  INT_TIM1 = 1u << 0,
  INT_SC1 = 1u << 5,
  INT_IRQD = 1u << 14,
};

extern "C" {
int32u regRead(RegId reg);
void regWrite(RegId reg, int32u value);
}
