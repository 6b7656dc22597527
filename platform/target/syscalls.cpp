// The only system call that the C library's formatted printing links in: its
// string output can grow a buffer with realloc for the asprintf family, which
// the firmware never uses. There is no heap: every request is refused.
#include <errno.h>
#include <stddef.h>

extern "C" void* _sbrk(ptrdiff_t) {
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}
