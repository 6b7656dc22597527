/*
 * Moves characters through __read and __write one byte at a time, and builds formatted text in a
 * fixed buffer first.
 */
#include <cstdarg>
#include <cstdio>

#include "chip.h"
#include "kw_assert.h"
#include "kw_stdio.h"
#include "uart.h"

int kwPutchar(int c) {
  unsigned char byte = (unsigned char)c;
  // The unsigned byte keeps 0xFF as 255, distinct from the failure value -1.
  return __write(1, &byte, 1) == 1 ? byte : -1;
}

int kwGetchar(void) {
  unsigned char byte;
  return __read(0, &byte, 1) == 1 ? byte : -1;
}

int kwPrintf(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) {
    return length;
  }
  // vsnprintf returns the untruncated length: for 300, 255 characters are shown and 300 is
  // returned.
  int shown = length < (int)sizeof text ? length : (int)sizeof text - 1;
  for (int i = 0; i < shown; i++) {
    putchar(text[i]);
  }
  return length;
}

void kwAssertFailed(const char* file, int line, const char* expression) {
  printf("%s:%d %s -- assertion failed\n", file, line, expression);
  __write(1, nullptr, 0);
  halInternalAssertHalt();
}
