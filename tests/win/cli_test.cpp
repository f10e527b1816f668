// The executable's command line as an installer or the App sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/main.h"
#include "run_exe.h"
#include "texts.h"
#include "winsys_fixture.h"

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

TEST(Cli, UsageIsTwentyOneLinesEndingInLineFeed) {
  std::string u = kh::usageText();
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 21);
  EXPECT_EQ(u.back(), '\n');
  EXPECT_EQ(u.substr(0, u.find('\n')), "kestrune-helper 1.0.0（协议 1）");
  EXPECT_NE(u.find("  kestrune-helper install [--allow-session-user] [--allow-sid SID]\u2026   装"),
            std::string::npos);
  EXPECT_NE(u.find("'C:\\\u2026\\Kestrune.exe'"), std::string::npos);
  // The last two lines; descriptions start at column 70 like the others.
  EXPECT_TRUE(u.ends_with(
      "  kestrune-helper whoami                                              这个进程的用户 "
      "SID、会话\n"
      "  kestrune-helper doctor [--json]                                     "
      "连不上时从头查一遍：服务、管道、权限、sing-box、系统代理、网络\n"));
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

// Where a result can fail to arrive.
struct LostOutput {
  const char* what;
  kh::winsys::Handle handle;
};
std::vector<LostOutput> lostOutputs() {
  std::vector<LostOutput> outs;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  kh::winsys::Handle r, w;
  if (CreatePipe(r.receive(), w.receive(), &sa, 0)) outs.push_back({"reader gone", std::move(w)});
  outs.push_back({"no output at all", kh::winsys::Handle()});
  // Wine shows the Unix device whose every write fails for want of space.
  if (khtest::underWine())
    outs.push_back({"full", kh::winsys::Handle(CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, 0, &sa,
                                                           OPEN_EXISTING, 0, nullptr))});
  return outs;
}

// A command whose result is its output fails when the output cannot be
// written: the caller must not take a lost answer for success.
TEST(Cli, ResultThatDoesNotArriveIsAFailure) {
  khtest::TempDir dir("lost");
  ExeRun sealed = runExeWithInput(helperExe(), {L"protect"}, "YWJj");
  ASSERT_EQ(sealed.exitCode, 0u) << sealed.err;
  const std::wstring valueName = L"KhTest-lost-" + std::to_wstring(GetCurrentProcessId());
  struct Case {
    std::vector<std::wstring> args;
    std::string input;
  } cases[] = {
      {{L"version"}, ""},
      {{L"whoami"}, ""},
      {{L"protect"}, "YWJj"},
      {{L"unprotect"}, sealed.out},
      {{L"autostart", L"status", L"--name", valueName}, ""},
      {{L"sysproxy", L"status", L"--backup", khtest::toWide(dir / "b.json")}, ""},
      {{L"netwatch", L"--once"}, ""},
      // Before its verdict's own failure: the checks that fail here do not
      // count when nobody learns of them.
      {{L"doctor"}, ""},
      {{L"doctor", L"--json"}, ""},
  };
  for (auto& out : lostOutputs()) {
    SCOPED_TRACE(out.what);
    ASSERT_TRUE(out.what != std::string("full") || out.handle.valid());
    HANDLE h = out.handle.valid() ? out.handle.get() : INVALID_HANDLE_VALUE;
    for (const auto& c : cases) {
      SCOPED_TRACE(khtest::fromWide(c.args.back()));
      ExeRun r = runExeOutputTo(helperExe(), c.args, h, c.input);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.exitCode, 1u);
      EXPECT_EQ(r.err, "kestrune-helper: 结果没写出去：标准输出关了或写不进去\n");
    }
  }
}

}  // namespace
