// The executable's command line as an installer or the App sees it.
#include <gtest/gtest.h>

#include "cmd/main.h"
#include "run_exe.h"
#include "texts.h"

namespace {

TEST(Cli, VersionLineIsExactUtf8OnStdout) {
  for (const wchar_t* word : {L"--version", L"-v", L"version"}) {
    ExeRun r = runExe(helperExe(), {word});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, khtest::text::kVersionLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UsageStatuses) {
  struct Case {
    std::vector<std::wstring> args;
    DWORD status;
  } cases[] = {
      {{}, 2},           {{L"help"}, 0},         {{L"-h"}, 0},   {{L"--help"}, 0},
      {{L"Version"}, 2}, {{L"nosuch", L"x"}, 2}, {{L"中文"}, 2},
  };
  for (const auto& c : cases) {
    ExeRun r = runExe(helperExe(), c.args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kh::usageText());
  }
}

}  // namespace
