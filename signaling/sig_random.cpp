#include "signaling/sig_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

uint32_t sig_random_u32() {
  uint32_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof(value)) {
    ssize_t n = getrandom(p + got, sizeof(value) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // no generator: the bytes read so far (never before boot's end on Linux)
    }
  }
  return value;
}
