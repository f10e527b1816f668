#include "wire/singbox.h"

#include <gtest/gtest.h>

namespace kh {
namespace {

TEST(SingBox, VersionFromOutput) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"sing-box version 1.13.2\n\nEnvironment: go1.24.6 windows/amd64\nTags: with_gvisor\n",
       "1.13.2"},
      {"  sing-box   version\t1.12.0-beta.3 extra\r\n", "1.12.0-beta.3"},
      {"sing-box 1.13.2\nmore", "sing-box 1.13.2"},
      {"Sing-box version 1.0", "Sing-box version 1.0"},
      {"sing-box version", "sing-box version"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFromOutput(c.out), c.want) << c.out;
}

TEST(SingBox, DigestOfAMissingFileIsEmpty) {
  EXPECT_EQ(fileSHA256("/nonexistent/kh/sing-box.exe"), "");
}

}  // namespace
}  // namespace kh
