#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kh {
namespace {

using namespace std::chrono_literals;

TEST(EventConcurrent, FiresOnceAndWakesEveryWaiter) {
  auto e = Event::make();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (e->wait(10s)) ++woken;
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(e->fire());
  EXPECT_FALSE(e->fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(e->wait(0s));
}

TEST(EventConcurrent, WaitAnyReportsTheFirstOrTimeout) {
  auto a = Event::make(), b = Event::make();
  EXPECT_EQ(Event::waitAny({a.get(), b.get()}, 10ms), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b->fire();
  });
  EXPECT_EQ(Event::waitAny({a.get(), b.get()}, 10s), 1);
  t.join();
  a->fire();
  EXPECT_EQ(Event::waitAny({a.get(), b.get()}, 0s), 0);
}

TEST(TimerConcurrent, RunsUnlessStopped) {
  std::atomic<int> runs{0};
  {
    Timer t(10ms, [&] { ++runs; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(t.stop());
  }
  EXPECT_EQ(runs, 1);
  {
    Timer t(10s, [&] { ++runs; });
    EXPECT_TRUE(t.stop());
    EXPECT_FALSE(t.stop());
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kh
