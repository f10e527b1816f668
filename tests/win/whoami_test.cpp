// whoami through the real program, compared with what this test process
// (same user, same session, same token kind) reads for itself.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "run_exe.h"
#include "winsys/elevate.h"
#include "winsys/peer.h"

namespace {

TEST(Whoami, OneLineInFixedOrder) {
  ExeRun r = runExe(helperExe(), {L"whoami"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.err, "");
  auto sid = kh::winsys::CurrentUserSID();
  ASSERT_TRUE(sid);
  const std::string want = std::string(R"({"elevated":)") +
                           (kh::winsys::IsElevated() ? "true" : "false") + R"(,"session":)" +
                           std::to_string(kh::winsys::CurrentSessionID()) + R"(,"sid":")" + *sid +
                           "\"}\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(\{"elevated":(true|false),"session":\d+,"sid":"S-1-[0-9-]+"\}\n)")));
}

}  // namespace
