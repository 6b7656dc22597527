// The interrupt handlers that the firmware provides, by the names the vector
// table (the chip's, or the host board's) binds them to.
#pragma once

extern "C" {
// Serial controller 1: receive and transmit events of the UART.
void halSc1Isr(void);
// Timer 1: the update event of the timer handler's period.
void halTimer1Isr(void);
}
