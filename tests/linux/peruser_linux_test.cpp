// The per-user commands of the Linux program as the App runs them: whoami
// as root and as another user, autostart below the folders the
// environment names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accounts.h"
#include "base/files.h"
#include "linux_run.h"
#include "temp_dir.h"

namespace {

using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

// Runs whoami through setpriv as a throw-away user who also belongs to a second group. The two
// cases differ only in the group option, so a difference in the printed groups comes from the
// process's credentials and not from the account database, which stays the same throughout.
TEST(LinuxWhoami, TheProcesssOwnUserAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for throw-away accounts";
  auto extra = khtest::ThrowAwayAccount::group("whog");
  ASSERT_TRUE(extra.ok());
  // The extra group has to exist before this line, since its name is handed over with -G.
  auto user = khtest::ThrowAwayAccount::user("who", {"-G", extra.name()});
  ASSERT_TRUE(user.ok());
  // The user's primary group is expected to carry the user's own name. The output is compared as
  // exact text, so key order and the absence of spaces count too.
  const std::string self =
      "{\"gid\":" + std::to_string(user.gid()) + ",\"name\":\"" + user.name() + "\"}";
  const std::string tail = ",\"session\":\"4\",\"uid\":" + std::to_string(user.uid()) +
                           ",\"user\":\"" + user.name() + "\"}\n";
  const std::string head = "{\"elevated\":false,\"gid\":" + std::to_string(user.gid());

  struct Case {
    const char* what;
    std::string groupsOption;
    std::string line;
  } cases[] = {
      {"its groups from the database at login", "--init-groups",
       head + ",\"groups\":[" + self + ",{\"gid\":" + std::to_string(extra.gid()) + ",\"name\":\"" +
           extra.name() + "\"}]" + tail},
      // A group joined after the login is not the process's yet.
      {"the groups the kernel holds, not the database's", "--clear-groups",
       head + ",\"groups\":[" + self + "]" + tail},
  };
  for (const auto& c : cases) {
    // setpriv switches the ids and then runs the helper in its place. The XDG_SESSION_ID=4 given
    // here is what must come back as "session":"4" in tail.
    const auto r = runProgram(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid()),
         "--regid=" + std::to_string(user.gid()), c.groupsOption, "--", helperExe(), "whoami"},
        {}, {"XDG_SESSION_ID=4", "PATH=/usr/bin:/bin"});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << show(r);
    EXPECT_EQ(r.out, c.line) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }

  // Root's further groups depend on the machine, so only the start and the end of the line are
  // checked.
  const auto root = runProgram({helperExe(), "whoami"}, {}, {"XDG_SESSION_ID=c1"});
  EXPECT_EQ(root.status, 0) << show(root);
  EXPECT_TRUE(root.out.starts_with(R"({"elevated":true,"gid":0,"groups":[{"gid":0,"name":"root"})"))
      << root.out;
  EXPECT_TRUE(root.out.ends_with(R"("session":"c1","uid":0,"user":"root"})"
                                 "\n"))
      << root.out;
}

// Each case runs on, status and off as separate processes with the same environment, so status can
// only report what on left on disk.
TEST(LinuxAutostart, TheEntryLivesWhereTheEnvironmentSays) {
  khtest::TempDir tmp("autostart-exe");
  const std::string home = tmp / "home";
  ASSERT_TRUE(kh::makeDirs(home));
  // The path holds a space, so the command must come back with the program in quotes; on and
  // status must give this same text.
  const std::string answer =
      R"({"command":"\"/opt/Kestrune App/kestrune\" --autostart","disabled_by_system":false,)"
      R"("enabled":true,"ok":true,"present":true})"
      "\n";
  // The second case sets HOME as well, which shows that XDG_CONFIG_HOME wins when both are there.
  // Neither autostart folder exists yet, so on has to make it.
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string entry;
  } cases[] = {
      {"below HOME", {"HOME=" + home}, home + "/.config/autostart/Kestrune.desktop"},
      {"below XDG_CONFIG_HOME",
       {"HOME=" + home, "XDG_CONFIG_HOME=" + tmp / "cfg"},
       tmp / "cfg/autostart/Kestrune.desktop"},
  };
  for (const auto& c : cases) {
    // The value after --arg itself starts with dashes and must still be taken as a value: it ends
    // up behind the quoted path in Exec.
    auto r = runProgram({helperExe(), "autostart", "on", "--exe", "/opt/Kestrune App/kestrune",
                         "--arg", "--autostart"},
                        {}, c.env);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << show(r);
    EXPECT_EQ(r.out, answer) << c.what;
    // A missing entry reads as empty text and fails the comparison here.
    EXPECT_EQ(kh::readFile(c.entry).value_or(""),
              "[Desktop Entry]\nType=Application\nName=Kestrune\n"
              "Exec=\"/opt/Kestrune App/kestrune\" --autostart\n")
        << c.what;
    r = runProgram({helperExe(), "autostart", "status"}, {}, c.env);
    EXPECT_EQ(r.out, answer) << c.what;
    r = runProgram({helperExe(), "autostart", "off"}, {}, c.env);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << show(r);
    EXPECT_EQ(
        r.out,
        R"({"command":"","disabled_by_system":false,"enabled":false,"ok":true,"present":false})"
        "\n")
        << c.what;
    EXPECT_FALSE(kh::pathExists(c.entry)) << c.what;
  }

  // A refusal is one line on standard error and status 1, nothing written.
  const auto r =
      runProgram({helperExe(), "autostart", "on", "--exe", "kestrune"}, {}, {"HOME=" + home});
  // The bare name kestrune has no leading slash; HOME is a usable folder, so the path alone causes
  // the refusal.
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune-helper: --exe 要写绝对路径：\"kestrune\"\n");
}

}  // namespace
