#include "timer.h"

#include "chip.h"
#include "regs.h"

volatile int32u timer1_interrupt;

// Peripheral clock divided by 2^6.
static const int32u kPrescalerExponent = 6;
static const int32u kCountsPerUnit = 20;
// Down-counting with auto-reload preload, edge-aligned and continuous, an
// update interrupt only from the reload.
static const int32u kModeBits = TIM_DIR | TIM_ARBE | TIM_URS;

extern "C" void halInternalInitTimer1(void) {
  regWrite(REG_TIM1_CR1, 0);
  regWrite(REG_TIM1_CNT, 0);
  regWrite(REG_TIM1_CCR1, 0);
  timer1_interrupt = 0;
  regWrite(REG_INT_TIM1FLAG, INT_TIM_ALL);
  regWrite(REG_INT_TIM1CFG, 0);
  regWrite(REG_TIM1_CCER, 0);
  regWrite(REG_TIM1_OR, 0);
  regWrite(REG_TIM1_PSC, kPrescalerExponent);
  // The prescaler takes effect at an update event.
  regWrite(REG_TIM1_EGR, TIM_UG);
  regWrite(REG_TIM1_CR1, kModeBits);
  regWrite(REG_INT_CFGSET, INT_TIM1);
}

void Start_Timer1(int32u timer) {
  ATOMIC({
    regWrite(REG_TIM1_ARR, kCountsPerUnit * timer);
    regWrite(REG_INT_TIM1CFG, INT_TIMUIF);
    regWrite(REG_TIM1_CR1, kModeBits | TIM_CEN);
  })
}

void timer1_user_func(void) {
  timer1_interrupt = 1;
  regWrite(REG_INT_TIM1FLAG, INT_TIM_ALL);
}

extern "C" void halTimer1Isr(void) {
  timer1_user_func();
}
