// One-shot events and groups of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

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
  static int waitAny(std::span<const Event* const> events, Duration timeout);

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

// Threads that are always joined, never detached: a finished one is
// joined at the next spawn, the rest when the group goes. (A detached
// thread's bookkeeping in the Windows threads library races with the
// thread's own exit: a thread created meanwhile can vanish unrun.)
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. When no thread can be made, fn is
  // destroyed unrun (with whatever it holds) and the answer is false.
  bool spawn(std::function<void()> fn);
  // Threads started and not yet finished.
  size_t size();
  // Joins every thread, including any that those spawn meanwhile.
  void joinAll();

 private:
  void reapLocked();

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace kh
