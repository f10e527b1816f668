// The kernel's route and link notifications, watched on a thread of their
// own: a call back for each batch that may move the main table's default
// route.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "base/sync.h"
#include "linsys/fd.h"
#include "linsys/rtnetlink.h"

namespace kh::linsys {

class RouteWatch {
 public:
  // Subscribes in the calling thread's network namespace, then calls
  // onChange on its own thread after each batch of notifications that
  // RouteEvents::Drain counts, until destroyed. A read that fails ends the
  // watch (the caller's ticker is left).
  static Result<std::unique_ptr<RouteWatch>> Start(std::function<void()> onChange);
  // Stops and joins the thread: onChange is not called after this returns.
  ~RouteWatch();
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

 private:
  RouteWatch(RouteEvents events, Fd wake, std::function<void()> onChange)
      : events_(std::move(events)), wake_(std::move(wake)), onChange_(std::move(onChange)) {}
  void loop();

  RouteEvents events_;
  Fd wake_;  // an eventfd: written once to stop the thread
  std::function<void()> onChange_;
  TaskGroup thread_;  // the one reader; last, so it goes first
};

}  // namespace kh::linsys
