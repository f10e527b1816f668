// One-shot events and timers shared by threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

namespace kh {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// An event that fires once and stays fired. Shared by handle so that a
// waiter can keep it after its owner replaced it.
class Event {
 public:
  static std::shared_ptr<Event> make() { return std::make_shared<Event>(); }

  // Returns false when it had fired already.
  bool fire();
  bool fired() const;
  // True when the event fired before the timeout.
  bool wait(Duration timeout) const;
  void wait() const;

  // Waits for the first of several events; returns its index, or -1 on
  // timeout.
  static int waitAny(std::initializer_list<const Event*> events, Duration timeout);

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  void addWaiter(const std::shared_ptr<Waiter>& w) const;
  void removeWaiter(const std::shared_ptr<Waiter>& w) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
  mutable std::vector<std::weak_ptr<Waiter>> waiters_;
};

// Runs a function once after a delay unless stopped first. The destructor
// stops it and joins the thread, so the function never outlives the timer.
class Timer {
 public:
  Timer(Duration delay, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the timer was stopped before the function started.
  bool stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace kh
