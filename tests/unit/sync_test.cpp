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

// Short tasks started from two threads at once, as connections and child
// watchers are: every one runs, finished ones are reaped, and joinAll also
// waits for tasks that tasks start.
TEST(TaskGroupConcurrent, EveryTaskRunsAndIsJoined) {
  TaskGroup g;
  std::atomic<int> ran{0};
  constexpr int kPer = 1000;
  auto spawner = [&] {
    for (int i = 0; i < kPer; ++i) EXPECT_TRUE(g.spawn([&] { ++ran; }));
  };
  std::thread a(spawner), b(spawner);
  a.join();
  b.join();
  auto release = Event::make();
  std::atomic<bool> innerRan{false};
  ASSERT_TRUE(g.spawn([&] {
    release->wait(10s);
    g.spawn([&] { innerRan = true; });
  }));
  EXPECT_GE(g.size(), 1u);
  release->fire();
  g.joinAll();
  EXPECT_EQ(ran, 2 * kPer);
  EXPECT_TRUE(innerRan);
  EXPECT_EQ(g.size(), 0u);
}

// What a task holds goes with it, run or not.
TEST(TaskGroupConcurrent, HeldResourcesAreReleasedAfterTheTask) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    TaskGroup g;
    ASSERT_TRUE(g.spawn([h = std::move(held)] { EXPECT_EQ(*h, 1); }));
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kh
