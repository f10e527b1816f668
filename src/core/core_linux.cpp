// The Core's native half: the random source of run ids. Natively the Core
// runs only under tests, which give it a process system of their own.
#include <sys/random.h>

#include <cerrno>
#include <string>

#include "core/core.h"

namespace kh {

Status secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno, "getrandom: " + errnoText(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace kh
