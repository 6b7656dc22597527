// Internal errors: a failed assertion prints its line on the UART and halts.
#pragma once

#if defined(__FILE_NAME__)
#define KW_FILE_NAME __FILE_NAME__
#else
#define KW_FILE_NAME __FILE__
#endif

[[noreturn]] void kwAssertFailed(const char* file, int line, const char* expression);

#undef assert
#define assert(condition) \
  ((condition) ? (void)0 : kwAssertFailed(KW_FILE_NAME, __LINE__, #condition))
