// Looking into a Core and its log ring from a test: the helper's lines,
// waiting for a line or a state, the protocol error of a failed start, and a
// clock the test can move ahead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.h"
#include "eventually.h"
#include "wire/logring.h"

namespace kh {
// gtest names a state in its failure messages.
inline void PrintTo(CoreState s, std::ostream* os) { *os << stateText(s); }
}  // namespace kh

namespace khtest {

// The texts of the helper's own lines, oldest first.
inline std::vector<std::string> helperLines(const kh::LogRing& ring) {
  std::vector<std::string> out;
  for (const auto& l : ring.After(0, 4000).lines)
    if (l.src == "helper") out.push_back(l.text);
  return out;
}

inline bool hasHelperLine(const kh::LogRing& ring, std::string_view text) {
  for (const auto& l : helperLines(ring))
    if (l == text) return true;
  return false;
}

// Waits for a line of any source whose text matches; woken by additions.
inline bool waitRingLine(const kh::LogRing& ring,
                         const std::function<bool(const std::string&)>& match,
                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int64_t last = ring.Last();
    for (const auto& l : ring.After(0, 4000).lines)
      if (match(l.text)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ring.Wait(last, std::chrono::milliseconds(200));
  }
}

inline bool waitCoreState(kh::Core& core, kh::CoreState state, std::chrono::milliseconds limit) {
  return eventually([&] { return core.Snapshot().state == state; }, limit,
                    std::chrono::milliseconds(2));
}

// The protocol error a failed start carries (an empty one for a success).
inline const kh::apiError& startError(const kh::Result<kh::StartResult>& r) {
  static const kh::apiError none;
  if (r) return none;
  const kh::apiError* e = kh::findApiError(r.error());
  EXPECT_NE(e, nullptr) << r.error().message();
  return e ? *e : none;
}

// The steady clock plus an offset the test adds to: time runs as usual, and
// advance moves it ahead at once, waking every wait whose deadline it
// passes, so a test lets a timer fire without sleeping.
class JumpClock final : public kh::CoreClock {
 public:
  kh::Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return kh::Clock::now() + offset_;
  }
  int waitUntil(std::initializer_list<const kh::Event*> events,
                kh::Clock::time_point deadline) override {
    std::vector<const kh::Event*> all;
    for (;;) {
      std::shared_ptr<kh::Event> moved;
      kh::Duration left;
      {
        std::lock_guard lock(mu_);
        moved = moved_;
        left = deadline - (kh::Clock::now() + offset_);
      }
      all.assign(events.begin(), events.end());
      all.push_back(moved.get());
      const int i = kh::Event::waitAny(all, std::max(left, kh::Duration::zero()));
      if (i >= 0 && static_cast<size_t>(i) < events.size()) return i;
      if (left <= kh::Duration::zero()) return -1;
    }
  }

  void advance(kh::Duration d) {
    std::shared_ptr<kh::Event> moved;
    {
      std::lock_guard lock(mu_);
      offset_ += d;
      moved = std::exchange(moved_, kh::Event::make());
    }
    moved->fire();
  }

 private:
  std::mutex mu_;
  kh::Duration offset_{};
  std::shared_ptr<kh::Event> moved_ = kh::Event::make();
};

}  // namespace khtest
