#include "base/child_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kh {
namespace {

// Written in chunks of any size, the kept text is the end of what was
// written, at least keep bytes of it and less than twice that.
TEST(KeepTail, KeepsTheEndWithinTwiceTheTail) {
  for (size_t keep : {1, 7, 64}) {
    for (size_t chunk : {1, 5, 64, 200}) {
      std::string all, kept;
      for (int i = 0; i < 300; ++i) {
        const std::string piece(chunk, static_cast<char>('a' + i % 26));
        all += piece;
        kept += piece;
        keepTail(kept, keep);
        ASSERT_LT(kept.size(), 2 * keep) << keep << " " << chunk << " " << i;
        ASSERT_GE(kept.size(), std::min(all.size(), keep)) << keep << " " << chunk << " " << i;
        ASSERT_TRUE(all.ends_with(kept)) << keep << " " << chunk << " " << i;
      }
    }
  }
  std::string whole(100000, 'x');
  keepTail(whole, SIZE_MAX);
  EXPECT_EQ(whole.size(), 100000u);
}

}  // namespace
}  // namespace kh
