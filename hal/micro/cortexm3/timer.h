// Timer 1: the periodic interrupt of the timer handler.
#pragma once

#include "interrupts.h"
#include "kw_types.h"

extern "C" {
void halInternalInitTimer1(void);
}
// Set by the timer 1 interrupt; the timer handler step takes and clears it.
extern volatile int32u timer1_interrupt;

void Start_Timer1(int32u timer);
void timer1_user_func(void);
