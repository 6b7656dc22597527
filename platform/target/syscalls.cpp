// The system call behind the C library's allocator, which the firmware never
// uses; the library's string printing would link it. There is no heap: every
// request is refused.
#include <errno.h>
#include <stddef.h>

extern "C" void* _sbrk(ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}
