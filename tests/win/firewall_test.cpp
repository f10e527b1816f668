// Firewall rule removal through a stand-in netsh (Wine's netsh answers 0 to
// everything) and, under Wine, one real launch of the system's netsh.
#include "winsys/firewall.h"

#include <gtest/gtest.h>

#include "winsys/known_paths.h"
#include "winsys/secure.h"
#include "winsys_fixture.h"

namespace kh::winsys {
namespace {

using namespace std::chrono_literals;
using khtest::TempDir;

using khtest::FakeNetsh;

TEST(Firewall, RuleNameIsTheAbsolutePath) {
  EXPECT_EQ(SingTunRuleName("C:\\Program Files\\Kestrune\\sing-box.exe"),
            "sing-tun (C:\\Program Files\\Kestrune\\sing-box.exe)");
  EXPECT_EQ(SingTunRuleName("C:/Program Files/Kestrune/./bin/../sing-box.exe"),
            "sing-tun (C:\\Program Files\\Kestrune\\sing-box.exe)");
  wchar_t cwd[MAX_PATH + 1];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  std::string dir = fromWide(std::wstring_view(cwd, n));
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  EXPECT_EQ(SingTunRuleName("sing-box.exe"), "sing-tun (" + dir + "\\sing-box.exe)");
  EXPECT_EQ(SingTunRuleName(""), "sing-tun ()");
}

TEST(Firewall, NetshIsFromTheSystemDirectory) {
  EXPECT_EQ(netshPath(), SystemDir() + "\\netsh.exe");
}

TEST(Firewall, DeleteExistingThenMissing) {
  FakeNetsh fake;
  const std::string name = "sing-tun (C:\\Program Files\\Kestrune\\sing-box.exe)";
  khtest::writeFile(fake.rules, "other rule\n" + name + "\n");
  auto first = DeleteFirewallRule(name, khtest::fakeNetsh());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(khtest::readFile(fake.rules), "other rule\n");
  auto second = DeleteFirewallRule(name, khtest::fakeNetsh());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  // Five separate arguments, the name with its blanks as one.
  const std::string call = "--\nadvfirewall\nfirewall\ndelete\nrule\nname=" + name + "\n";
  EXPECT_EQ(khtest::readFile(fake.log), call + call);
}

TEST(Firewall, OtherEndsAreCommandErrors) {
  FakeNetsh fake;
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"exit=5", "退出码 5：fake netsh failed"},
      {"exit=4294967295", "退出码 4294967295：fake netsh failed"},
  };
  for (const auto& c : cases) {
    auto r = DeleteFirewallRule(c.name, khtest::fakeNetsh());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Firewall, CodePageOutputIsDecoded) {
  FakeNetsh fake;
  auto r = DeleteFirewallRule("oem", khtest::fakeNetsh());
  ASSERT_FALSE(r);
  const char raw[] = "\x82\xa0 failed";
  wchar_t wide[64];
  const int n = MultiByteToWideChar(CP_OEMCP, 0, raw, sizeof raw - 1, wide, 64);
  EXPECT_EQ(r.error().message(), "退出码 2：" + fromWide(std::wstring_view(wide, n)));
}

TEST(Firewall, HangingNetshIsKilledAtTheLimit) {
  FakeNetsh fake;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = DeleteFirewallRule("hang", khtest::fakeNetsh(), 500ms);
  ASSERT_FALSE(r);
  EXPECT_LT(khtest::secondsSince(t0), 5.0);
  EXPECT_EQ(r.error().message(), "500ms 内没结束，杀掉了");
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
}

TEST(Firewall, NetshThatCannotStart) {
  auto r = DeleteFirewallRule("x", "C:\\no\\such\\netsh.exe");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("启动 C:\\no\\such\\netsh.exe：", 0), 0u);
  EXPECT_TRUE(r.error().systemCode());
}

TEST(Firewall, RealNetshUnderWine) {
  if (!khtest::underWine()) GTEST_SKIP() << "would touch the real firewall";
  // Wine's netsh answers 0 to every command: this shows the launch only.
  auto r = DeleteFirewallRule("sing-tun (C:\\Program Files\\Kestrune\\sing-box.exe)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST(Firewall, CmdErrorText) {
  const Error base = sysError("", ERROR_ACCESS_DENIED);
  struct Case {
    std::string out, message;
  } cases[] = {
      {"", base.message()},
      {" \r\n\t ", base.message()},
      {"\r\n  请求的操作需要提升。 \r\n", base.message() + "：请求的操作需要提升。"},
      {"a\nb", base.message() + "：a\nb"},
  };
  for (const auto& c : cases) {
    const Error e = cmdError(base, c.out);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.systemCode(), std::optional<uint32_t>(ERROR_ACCESS_DENIED));
  }
}

}  // namespace
}  // namespace kh::winsys
