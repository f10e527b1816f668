// The tests' one polling wait: a wait that said yes on a timeout would
// turn every check behind it into a pass.
#include "eventually.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, AnswersWhetherTheConditionCameTrue) {
  int asked = 0;
  EXPECT_TRUE(khtest::eventually([&] { return ++asked == 3; }, 10s, 1ms));
  EXPECT_EQ(asked, 3);

  asked = 0;
  const auto t0 = Clock::now();
  EXPECT_FALSE(khtest::eventually(
      [&] {
        ++asked;
        return false;
      },
      50ms, 100ms));
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_EQ(asked, 2);  // at the start, and after the pause that crossed the deadline
}

}  // namespace
