#include "linsys/fd.h"

#include <unistd.h>

#include <cerrno>

namespace kh::linsys {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;
    // Linux frees the descriptor even when close fails: never retried.
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace kh::linsys
