#include "UserTask.h"

#include "KestrelwavesDef.h"

volatile int32u timer1_interrupt;
int16u timer1_counter;

void idle_lp(void) {}
void idle_lpF(void) {}
void idle_lpFP(void) {}

// Placeholder until the timer sender lands.
void Timer_func(void) {}
void timer1_send(void) {}
