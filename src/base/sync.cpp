#include "base/sync.h"

#include <algorithm>
#include <system_error>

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
  return waitAny(std::span<const Event* const>(events.begin(), events.size()), timeout);
}

int Event::waitAny(std::span<const Event* const> events, Duration timeout) {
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

bool TaskGroup::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  const uint64_t id = next_++;
  try {
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard l(mu_);
                       // joinAll may have taken it out of the table already.
                       if (threads_.count(id)) finished_.push_back(id);
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t TaskGroup::size() {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void TaskGroup::joinAll() {
  for (;;) {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
  }
}

void TaskGroup::reapLocked() {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  finished_.clear();
}

}  // namespace kh
