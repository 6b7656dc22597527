// Timer 1: the periodic interrupt of the timer handler.
#pragma once

#include "interrupts.h"
#include "kw_types.h"

extern "C" {
void halInternalInitTimer1(void);
}
void Start_Timer1(int32u timer);
void timer1_user_func(void);
