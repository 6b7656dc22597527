#include "timer.h"

// Placeholders until the timer handler lands.
extern "C" void halInternalInitTimer1(void) {}
extern "C" void halTimer1Isr(void) {}
void Start_Timer1(int32u) {}
void timer1_user_func(void) {}
