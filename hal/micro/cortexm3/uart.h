// UART driver of serial controller 1: receive ring with two consumers,
// blocking output and the CTS line.
#pragma once

#include <stddef.h>

#include "interrupts.h"
#include "kw_types.h"

typedef int8u SerialParity;
enum : SerialParity {
  PARITY_NONE = 0,
  PARITY_ODD = 1,
  PARITY_EVEN = 2,
};

enum { RX_QUEUE_SIZE = 3072 };

extern int8u rxQ[RX_QUEUE_SIZE];
extern volatile int16u rxHead;
extern volatile int16u rxTail;
extern volatile int32u rxUsed;
extern int16u rxRdptr;
extern volatile int32u uartInPtr;
extern int16u rxQueMaxSize;

void uartInit(int32u baudrate, int8u databits, SerialParity parity, int8u stopbits);
// Empties the receive ring: every index and count back to the start, and the
// first fillLength positions set to fill, in one atomic section.
void uartRingReset(int8u fill, int16u fillLength);
// Puts serial controller 1 into UART mode, as uartInit does.
void uartEnableUartMode(void);

extern "C" {
size_t __write(int handle, const unsigned char* buffer, size_t size);
size_t __read(int handle, unsigned char* buffer, size_t size);
}
void halInternalUart1RxIsr(void);
void halInternalUart1TxIsr(void);

// Copies up to size bytes of the data consumer from rxRdptr; returns how many
// were copied.
int16u UartDataGetToPayload(int8u* buffer, int size);

void cts_on(void);
void cts_off(void);
