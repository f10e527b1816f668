#include "base/sync.h"

#include <algorithm>

namespace kh {

bool Event::fire() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    fired_ = true;
    waiters.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& weak : waiters) {
    if (auto w = weak.lock()) {
      {
        std::lock_guard lock(w->mu);
        w->woken = true;
      }
      w->cv.notify_all();
    }
  }
  return true;
}

bool Event::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Event::wait(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return fired_; });
}

void Event::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

void Event::addWaiter(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(mu_);
  if (fired_) {
    std::lock_guard wl(w->mu);
    w->woken = true;
    return;
  }
  waiters_.push_back(w);
}

void Event::removeWaiter(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& x) {
    auto p = x.lock();
    return !p || p == w;
  });
}

int Event::waitAny(std::initializer_list<const Event*> events, Duration timeout) {
  auto w = std::make_shared<Waiter>();
  for (const Event* e : events) e->addWaiter(w);
  auto firstFired = [&]() -> int {
    int i = 0;
    for (const Event* e : events) {
      if (e->fired()) return i;
      ++i;
    }
    return -1;
  };
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, timeout, [&] { return w->woken; });
  }
  for (const Event* e : events) e->removeWaiter(w);
  return firstFired();
}

Timer::Timer(Duration delay, std::function<void()> fn) {
  thread_ = std::thread([this, delay, fn = std::move(fn)] {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, delay, [this] { return stopped_; })) return;
      started_ = true;
    }
    fn();
  });
}

Timer::~Timer() {
  stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // the function destroyed its own timer
    else
      thread_.join();
  }
}

bool Timer::stop() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return false;
    stopped_ = true;
  }
  cv_.notify_all();
  return true;
}

}  // namespace kh
