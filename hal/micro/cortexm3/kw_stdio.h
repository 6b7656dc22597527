// Formatted printing and character I/O on the UART. Every character goes
// through putchar and __write, which block until it is in the transmit FIFO;
// getchar never blocks and returns -1 when no byte waits.
//
// The names are mapped onto our own functions so that the same code runs on
// the chip and on the host, whose C library would print to its own stdout.
#pragma once

#include <cstdio>

int kwPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kwPutchar(int c);
int kwGetchar(void);

#undef putchar
#undef getchar
#define printf kwPrintf
#define putchar kwPutchar
#define getchar kwGetchar
