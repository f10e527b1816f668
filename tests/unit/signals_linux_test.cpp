#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "linsys/signals.h"

namespace kh::linsys {
namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(StopSignals, TakesTheStopSignalsAndGivesThemBack) {
  ASSERT_FALSE(blocked(SIGTERM));
  {
    auto s = StopSignals::Block();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_TRUE(blocked(SIGINT));
    // Sent to this thread alone: no other thread of the test program has
    // them blocked.
    for (int sig : {SIGTERM, SIGINT}) {
      ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);
      auto got = (*s)->Wait();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, sig);
      EXPECT_STREQ(SignalName(*got), sig == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    // Wake ends a wait from another thread, and one that comes later.
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (*s)->Wake();
    });
    auto woke = (*s)->Wait();
    waker.join();
    ASSERT_TRUE(woke);
    EXPECT_EQ(*woke, 0);
    EXPECT_EQ(*(*s)->Wait(), 0);
  }
  EXPECT_FALSE(blocked(SIGTERM));
  EXPECT_FALSE(blocked(SIGINT));
}

}  // namespace
}  // namespace kh::linsys
