// The Linux layer's owner of a file descriptor: closed on every path.
#pragma once

#include <utility>

namespace kh::linsys {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what it held (errno kept) and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kh::linsys
