#include "linsys/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kh::linsys {

Result<std::unique_ptr<StopSignals>> StopSignals::Block(bool restore) {
  std::unique_ptr<StopSignals> s(new StopSignals());
  s->restore_ = restore;
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stops, &s->old_); rc != 0)
    return Error::posix(rc, "pthread_sigmask：" + errnoText(rc));
  s->signals_.reset(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!s->signals_) {
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &s->old_, nullptr);
    return Error::posix(e, "signalfd：" + errnoText(e));
  }
  s->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_) {
    const int e = errno;
    pthread_sigmask(SIG_SETMASK, &s->old_, nullptr);
    return Error::posix(e, "eventfd：" + errnoText(e));
  }
  return s;
}

StopSignals::~StopSignals() {
  if (restore_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Result<int> StopSignals::Wait() {
  for (;;) {
    pollfd p[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno, "poll：" + errnoText(errno));
    }
    if (p[1].revents) return 0;
    signalfd_siginfo info;
    const ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Error::posix(errno, "read signalfd：" + errnoText(errno));
  }
}

void StopSignals::Wake() {
  const uint64_t one = 1;
  // A full counter still wakes the waiter.
  (void)!::write(wake_.get(), &one, sizeof one);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal";
  }
}

}  // namespace kh::linsys
