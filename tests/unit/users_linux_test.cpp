#include <gtest/gtest.h>

#include <string>

#include "linsys/users.h"

namespace kh::linsys {
namespace {

TEST(Users, LookupUserByName) {
  auto root = LookupUser("root");
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(*root);
  EXPECT_EQ((*root)->uid, 0u);
  EXPECT_EQ((*root)->gid, 0u);
  EXPECT_EQ((*root)->name, "root");
  // What names no user: none, not an error; a NUL would end the name early.
  for (const std::string& name :
       {std::string("kh-no-such-user"), std::string(), std::string("root\0x", 6)}) {
    auto none = LookupUser(name);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none) << name;
  }
}

}  // namespace
}  // namespace kh::linsys
