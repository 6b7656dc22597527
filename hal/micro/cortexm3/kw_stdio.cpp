/*
 * Formats text for the UART and reports failed assertions. kwPrintf walks the format once and
 * gives each conversion to putNumber or putField, which send their characters through Out to
 * kwPutchar and so to __write one at a time. As nothing is buffered, padding has to be worked out
 * before the text it precedes. kwAssertFailed prints through the same path, then halts.
 */
#include <cstdarg>

#include "chip.h"
#include "kw_assert.h"
#include "kw_stdio.h"
#include "uart.h"

int kwPutchar(int c) {
  unsigned char byte = (unsigned char)c;
  return __write(1, &byte, 1) == 1 ? byte : -1;
}

int kwGetchar(void) {
  unsigned char byte;
  // The byte goes back unsigned, so a received 0xFF returns 255 and stays distinct from the -1 for
  // no byte.
  return __read(0, &byte, 1) == 1 ? byte : -1;
}

namespace {

// Streams straight to putchar: no buffer, so no text is ever cut short.
struct Out {
  int count;
  void put(char c) {
    putchar(c);
    count++;
  }
  // A zero or negative n writes nothing, so callers may pass width - length even when the text is
  // wider than its field.
  void pad(int n, char c) {
    while (n-- > 0) put(c);
  }
};

void putField(Out* out, const char* text, int length, int width, bool left, char fill) {
  if (!left)
    out->pad(width - length, fill);
  for (int i = 0; i < length; i++) out->put(text[i]);
  if (left)
    out->pad(width - length, ' ');
}

void putNumber(Out* out, unsigned long value, bool negative, unsigned base, bool upper, int width,
               bool left, bool zero) {
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are printed backwards; the do loop gives the value 0 its one
  // digit.
  do {
    digits[n++] = set[value % base];
    value /= base;
  } while (value != 0);
  int length = n + (negative ? 1 : 0);
  // The sign goes before padding zeros but after padding spaces: -5 in width 4 prints as "-005" or
  // "  -5".
  if (negative && zero && !left) {
    out->put('-');
    out->pad(width - length, '0');
  } else {
    if (!left)
      out->pad(width - length, zero ? '0' : ' ');
    if (negative)
      out->put('-');
  }
  while (n > 0) out->put(digits[--n]);
  if (left)
    out->pad(width - length, ' ');
}

}  // namespace

// The conversions the firmware uses: d i u x X c s %, with the flags '-' and
// '0', a width, and the length modifiers h, l and z.
int kwPrintf(const char* format, ...) {
  Out out = {0};
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p != 0; p++) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    bool left = false;
    bool zero = false;
    for (p++; *p == '-' || *p == '0'; p++) {
      if (*p == '-')
        left = true;
      if (*p == '0')
        zero = true;
    }
    int width = 0;
    for (; *p >= '0' && *p <= '9'; p++) width = width * 10 + (*p - '0');
    int longs = 0;
    for (; *p == 'l' || *p == 'h' || *p == 'z'; p++) {
      // An h needs no handling, because variadic arguments shorter than int arrive promoted to
      // int.
      if (*p != 'h')
        longs++;
    }
    switch (*p) {
      case 'd':
      case 'i': {
        long v = longs ? va_arg(args, long) : va_arg(args, int);
        // Negating in unsigned arithmetic keeps the most negative long defined, where -v would
        // overflow.
        unsigned long magnitude = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
        putNumber(&out, magnitude, v < 0, 10, false, width, left, zero);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long v = longs ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        putNumber(&out, v, false, *p == 'u' ? 10u : 16u, *p == 'X', width, left, zero);
        break;
      }
      case 'c': {
        char c = (char)va_arg(args, int);
        putField(&out, &c, 1, width, left, ' ');
        break;
      }
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr)
          text = "(null)";
        int length = 0;
        while (text[length] != 0) length++;
        putField(&out, text, length, width, left, ' ');
        break;
      }
      case '%':
        out.put('%');
        break;
      case 0:
        // Steps back so that the loop's p++ lands on the terminator again instead of running past
        // it.
        p--;  // a lone '%' at the end
        break;
      default:
        out.put('%');
        out.put(*p);
        break;
    }
  }
  va_end(args);
  return out.count;
}

void kwAssertFailed(const char* file, int line, const char* expression) {
  printf("%s:%d %s -- assertion failed\n", file, line, expression);
  // A null buffer makes __write wait until the transmitter is idle, so the whole line is out
  // before the halt.
  __write(1, nullptr, 0);
  halInternalAssertHalt();
}
