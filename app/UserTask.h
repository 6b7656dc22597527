// Idle hooks of the transfer modes and the timer handler step.
#pragma once

#include "kw_types.h"

void idle_lp(void);
void idle_lpF(void);
void idle_lpFP(void);

extern int16u timer1_counter;
void Timer_func(void);
void timer1_send(void);
