/*
 * Turns netlink route and link notifications into calls of a function on a dedicated thread. That
 * thread sleeps in poll on two descriptors, the notification socket and an eventfd that the
 * destructor writes before it joins, so a stop need not wait for a notification.
 */
#include "linsys/route_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kh::linsys {

Result<std::unique_ptr<RouteWatch>> RouteWatch::Start(std::function<void()> onChange) {
  Result<RouteEvents> events = RouteEvents::Open();
  if (!events) return events.error();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error::posix(errno, "eventfd：" + errnoText(errno));
  std::unique_ptr<RouteWatch> w(
      new RouteWatch(std::move(*events), std::move(wake), std::move(onChange)));
  if (!w->thread_.spawn([p = w.get()] { p->loop(); })) return Error("开不了读路由通知的线程");
  return w;
}

RouteWatch::~RouteWatch() {
  const uint64_t one = 1;
  // A counter that one write cannot overflow: it never fails here.
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.joinAll();
}

void RouteWatch::loop() {
  for (;;) {
    pollfd p[2] = {{events_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is looked at first, so notifications still queued do not cause another call.
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    Result<bool> moved = events_.Drain();
    if (!moved) return;
    if (*moved) onChange_();
  }
}

}  // namespace kh::linsys
