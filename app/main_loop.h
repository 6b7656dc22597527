// Start-up, the main loop and sleep control.
#pragma once

#include "kw_types.h"

// Runs the console dialogue and applies its result.
void Custom_Config(void);
// Busy-waits for tmval milliseconds of the tick.
void Delay(unsigned int tmval);

// Sleep control: the sleep time in quarter seconds and the wake-pin mask of
// the last sleep.
extern int32u wakeTimer;
extern int32u wakeGpio;
void sleep_chk(void);
void appSleep(void);
