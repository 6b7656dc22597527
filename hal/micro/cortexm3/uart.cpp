#include "uart.h"

#include <atomic>
#include <string.h>

#include "chip.h"
#include "kw_assert.h"
#include "kw_stdio.h"
#include "pins.h"
#include "regs.h"

int8u rxQ[RX_QUEUE_SIZE];
volatile int16u rxHead;
volatile int16u rxTail;
volatile int32u rxUsed;
int16u rxRdptr;
volatile int32u uartInPtr;
int16u rxQueMaxSize;

static const int32u kRxInterrupts = INT_SCRXVAL | INT_SCRXOVF | INT_SCFRMERR | INT_SCPARERR;

void uartRingReset(int8u fill, int16u fillLength) {
  ATOMIC({
    rxHead = 0;
    rxTail = 0;
    rxUsed = 0;
    rxRdptr = 0;
    uartInPtr = 0;
    rxQueMaxSize = RX_QUEUE_SIZE;
    memset(rxQ, fill, fillLength);
  })
}

void uartEnableUartMode(void) {
  regWrite(REG_SC1_MODE, SC1_MODE_UART);
}

void uartInit(int32u baudrate, int8u databits, SerialParity parity, int8u stopbits) {
  // The expression is also the text of the assertion line; keep its spacing.
  // clang-format off
  assert((baudrate >= 300) && (baudrate <=921600));
  // clang-format on

  int32u n = (24000000u + baudrate / 2) / baudrate;
  regWrite(REG_SC1_UARTPER, n / 2);
  regWrite(REG_SC1_UARTFRAC, n % 2);

  int32u cfg = 0;
  if (databits != 7) {
    cfg |= SC_UART8BIT;
  }
  if (parity == PARITY_ODD) {
    cfg |= SC_UARTPAR | SC_UARTODD;
  } else if (parity == PARITY_EVEN) {
    cfg |= SC_UARTPAR;
  }
  if ((stopbits & 0x0F) >= 2) {
    cfg |= SC_UART2STP;
  }
  regWrite(REG_SC1_UARTCFG, cfg);
  uartEnableUartMode();

  uartRingReset(0, 0);

  halGpioConfig(PIN_UART_TXD, GPIOCFG_OUT_ALT);
  halGpioConfig(PIN_UART_RXD, GPIOCFG_IN);
  halGpioConfig(PIN_CTS, GPIOCFG_OUT);

  regWrite(REG_SC1_INTMODE, SC_RXVALLEVEL);
  regWrite(REG_INT_SC1CFG, kRxInterrupts);
  regWrite(REG_INT_SC1FLAG, 0xFFFFFFFFu);
  regWrite(REG_INT_CFGSET, INT_SC1);
}

extern "C" void halSc1Isr(void) {
  int32u interrupt = regRead(REG_INT_SC1FLAG) & regRead(REG_INT_SC1CFG);
  while (interrupt != 0) {
    regWrite(REG_INT_SC1FLAG, interrupt);
    if (interrupt & kRxInterrupts) {
      halInternalUart1RxIsr();
    }
    if (interrupt & (INT_SCTXFREE | INT_SCTXIDLE)) {
      halInternalUart1TxIsr();
    }
    interrupt = regRead(REG_INT_SC1FLAG) & regRead(REG_INT_SC1CFG);
  }
}

// Takes one byte from the receive FIFO; stores it unless it came with an error.
static void takeOneByte(void) {
  int32u errors = regRead(REG_SC1_UARTSTAT) & (SC_UARTRXOVF | SC_UARTFRMERR | SC_UARTPARERR);
  int8u incoming = (int8u)regRead(REG_SC1_DATA);
  if (errors == 0) {
    rxQ[rxHead] = incoming;
    rxHead = (int16u)((rxHead + 1) % RX_QUEUE_SIZE);
    rxUsed = rxUsed + 1;
    uartInPtr = uartInPtr + 1;
  }
}

void halInternalUart1RxIsr(void) {
  while (regRead(REG_SC1_UARTSTAT) & SC_UARTRXVAL) {
    takeOneByte();
  }
  // Stay until the next tick to collect the rest of a burst without a new interrupt.
  int32u lastTime = halCommonGetInt32uMillisecondTick();
  do {
    halInternalResetWatchDog();
    if (regRead(REG_SC1_UARTSTAT) & SC_UARTRXVAL) {
      takeOneByte();
    }
  } while (halCommonGetInt32uMillisecondTick() == lastTime);
}

void halInternalUart1TxIsr(void) {}

extern "C" size_t __write(int handle, const unsigned char* buffer, size_t size) {
  if (handle != 1 && handle != 2) {
    return (size_t)-1;
  }
  if (buffer == nullptr) {
    while (!(regRead(REG_SC1_UARTSTAT) & SC_UARTTXIDLE)) {
    }
    return 0;
  }
  if (regRead(REG_SC1_MODE) != SC1_MODE_UART) {
    return (size_t)-1;
  }
  for (size_t i = 0; i < size; i++) {
    while (!(regRead(REG_SC1_UARTSTAT) & SC_UARTTXFREE)) {
    }
    regWrite(REG_SC1_DATA, buffer[i]);
    // A print in progress is no hang: at 4800 bit/s the help display alone
    // outlasts the watchdog period. A transmitter that never frees still trips it.
    halInternalResetWatchDog();
  }
  return size;
}

extern "C" size_t __read(int handle, unsigned char* buffer, size_t size) {
  if (handle != 0) {
    return (size_t)-1;
  }
  size_t delivered = 0;
  while (rxUsed != 0 && delivered < size) {
    ATOMIC(buffer[delivered] = rxQ[rxTail]; rxTail = (int16u)((rxTail + 1) % RX_QUEUE_SIZE);
           rxUsed = rxUsed - 1;)
    delivered++;
  }
  return delivered;
}

int16u UartDataGetToPayload(int8u* buffer, int size) {
  // In at most two pieces, which the C library copies by words: a byte loop
  // costs the chip some twenty instructions a byte.
  int idx = 0;
  while (idx < size) {
    if (rxRdptr >= rxQueMaxSize) {
      rxRdptr = 0;
    }
    int16u head = rxHead;
    // The bytes are read only after the index that shows them written.
    std::atomic_signal_fence(std::memory_order_acquire);
    if (rxRdptr == head) {
      // The reader met the writer while bytes are still owed: the ring overran.
      uartRingReset(0, 0);
      printf("UART latest pointer(rxHead) is the same as a UART Reading pointer(rxRdptr).\r\n");
      // Only the bytes really copied count, so the frame's two length fields agree.
      return (int16u)idx;
    }
    // Up to the writer, or to the end of the ring and the rest after the wrap.
    int end = head > rxRdptr ? (int)head : (int)RX_QUEUE_SIZE;
    int piece = end - rxRdptr;
    if (piece > size - idx) {
      piece = size - idx;
    }
    memcpy(buffer + idx, &rxQ[rxRdptr], (size_t)piece);
    rxRdptr = (int16u)(rxRdptr + piece);
    idx += piece;
  }
  return (int16u)idx;
}

void cts_on(void) {
  regWrite(REG_GPIO_PBSET, pinBit(PIN_CTS));
}
void cts_off(void) {
  regWrite(REG_GPIO_PBCLR, pinBit(PIN_CTS));
}
