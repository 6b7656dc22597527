// The module's pins by GPIO number: GPIO n is pin n of port A for n from 0 to
// 7, pin n - 8 of port B up to 15, pin n - 16 of port C up to 23. The wake-pin
// mask numbers its bits the same way.
#pragma once

#include "kw_types.h"

enum : int8u {
  GPIO_PIN_COUNT = 24,
  PIN_CONFIG_ENABLE = 1,  // port A pin 1: high offers the configuration window
  PIN_RXEN = 7,           // port A pin 7: receive-enable line, and the button
  PIN_UART_TXD = 9,       // port B pin 1
  PIN_UART_RXD = 10,      // port B pin 2; also the receive-pin edge interrupt's source
  PIN_CTS = 11,           // port B pin 3: high while a received frame is written out
  PIN_TX_ACTIVE = 21,     // port C pin 5: the radio's transmit-active signal
};

// The bit of a pin in its port's registers.
constexpr int32u pinBit(int8u pin) {
  return 1u << (pin % 8);
}
