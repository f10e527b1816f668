// install, allow and uninstall on Linux over stand-ins for the system
// programs and systemd, every file in a temporary directory.
#include "cmd/install_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "planted.h"
#include "service/settings.h"
#include "temp_dir.h"

namespace kh {
namespace {

using khtest::TempDir;

// Runs install, allow and uninstall as root against real files below a temporary root, while
// systemd, the socket, the environment and the system programs are replaced by functions. A test
// sets the fixture's fields, builds the seams from them, runs a command, and then checks its
// Status, the text collected here, the recorded program calls and the files left behind. Other
// tests call the checks of the program's place and of the data directory directly, spoiling one
// thing at a time. The unit file's quoting is tested without the fixture, so it needs no root.
struct Out {
  std::string out, err;
};

// Both functions hold a reference to the Out, so it must outlive the Streams. They append, which
// is why each run gets a fresh Out.
Streams streamsTo(Out& o) {
  return Streams{[&](std::string_view s) { o.out += s; }, [&](std::string_view s) { o.err += s; }};
}

// A read that fails gives a marker text, so a comparison fails with something readable instead of
// stopping the test.
std::string slurp(const std::string& path) { return readFile(path).value_or("<missing>"); }

// The chmod makes the mode exact whatever the umask. The default suits programs; data files pass
// their own mode.
bool put(const std::string& path, const std::string& text, mode_t mode = 0755) {
  if (!writeFile(path, text)) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

// Returns 0 when lstat fails, which the tests use to mean that the entry is gone.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// A failed lstat gives 12345 and not 0, so a missing file can't pass for one that root owns.
uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : 12345;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A program directory root may trust, a root below it for every file, and
// stand-ins that record each system program run.
class LinuxInstall : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running. Both directories and both programs are
  // root's and writable by no one else, the state in which install accepts the program's place.
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "install is root's, and the fixture's files are";
    ASSERT_EQ(::mkdir((dir_ / "prog").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
    ASSERT_TRUE(put(exe(), "#!/bin/sh\n"));
    ASSERT_TRUE(put(dir_ / "prog/sing-box", "#!/bin/sh\n"));
  }

  std::string exe() const { return dir_ / "prog/kestrune-helper"; }
  std::string root() const { return dir_ / "root"; }
  std::string data() const { return root() + "/var/lib/kestrune"; }
  std::string unit() const { return root() + "/etc/systemd/system/kestrune-helper.service"; }

  // The functions capture the fixture and read its fields when they are called, so a test may
  // change a field after building the seams. A test that needs a different answer replaces a
  // single function on the returned copy.
  LinuxAdminSeams seams() {
    LinuxAdminSeams s;
    s.isRoot = [] { return true; };
    s.startedAs = [this]() -> Result<std::string> { return exe(); };
    s.finalPath = [this]() -> Result<std::string> { return exe(); };
    // Records the call before answering. Only "show" gets text back, the main pid with a newline
    // as systemctl prints it; any other command succeeds silently.
    s.tool = [this](const std::vector<std::string>& argv) -> Result<ToolRun> {
      calls_.push_back(joined(argv));
      if (argv.size() > 1 && argv[1] == "show") return ToolRun{0, mainPid_ + "\n"};
      return ToolRun{0, ""};
    };
    s.systemdRuns = [this] { return systemd_; };
    // Stands for asking which process serves the socket: the answer is a pid, and a negative
    // server_ plays a refused connection.
    s.socketServer = [this](const std::string& path) -> Result<int> {
      socketAsked_ = path;
      if (server_ < 0) return Error("connect：Connection refused");
      return server_;
    };
    // Only SUDO_UID can be set, and only through sudoUid_, so the environment the tests themselves
    // run in, under sudo perhaps, does not change the results.
    s.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SUDO_UID" && !sudoUid_.empty()) return sudoUid_;
      return std::nullopt;
    };
    s.fsRoot = root();
    // Keeps the failing cases short. In whole seconds 300 ms is 0, which is why the expected
    // messages speak of 0 seconds.
    s.answerLimit = std::chrono::milliseconds(300);
    return s;
  }

  // Only the calls of one program, by its name.
  std::vector<std::string> callsOf(std::string_view program) const {
    std::vector<std::string> out;
    // Cuts the directory off the program's path: in "/usr/bin/systemctl enable x" the first space
    // is at 18 and the last slash before it at 8, so the text from 9 on is kept. Slashes in later
    // arguments don't count. Without a slash rfind gives npos, and npos + 1 is 0, so the whole
    // call is kept.
    for (const auto& c : calls_)
      if (c.substr(c.rfind('/', c.find(' ')) + 1).starts_with(std::string(program) + " "))
        out.push_back(c.substr(c.rfind('/', c.find(' ')) + 1));
    return out;
  }

  TempDir dir_{"linstall"};
  std::vector<std::string> calls_;
  bool systemd_ = true;
  // Equal to server_ by default, so an install finds the service's own process on the socket.
  std::string mainPid_ = "4242";
  int server_ = 4242;
  std::string socketAsked_;
  std::string sudoUid_;
};

// Not root: every command refuses before it looks at anything.
TEST_F(LinuxInstall, EveryCommandNeedsRoot) {
  using Fn = Status (*)(const Args&, Streams&, const LinuxAdminSeams&);
  // allow gets valid arguments, so that the missing root right is the only reason left to refuse.
  struct Case {
    const char* name;
    Fn fn;
    Args args;
  } cases[] = {
      {"install", linuxInstallWith, {}},
      {"allow", linuxAllowWith, {"--uid", "0"}},
      {"uninstall", linuxUninstallWith, {}},
  };
  for (const auto& c : cases) {
    LinuxAdminSeams s = seams();
    s.isRoot = [] { return false; };
    Out o;
    Streams io = streamsTo(o);
    Status st = c.fn(c.args, io, s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "要用管理员身份跑") << c.name;
    EXPECT_TRUE(calls_.empty()) << c.name;
    EXPECT_FALSE(pathExists(root() + "/var")) << c.name;
  }
}

// Under systemd: reloaded, enabled and restarted, and installed only once
// the unit's main process answers on the socket; helper.json allows the
// user sudo ran it for, who joins the socket's group.
TEST_F(LinuxInstall, UnderSystemdTheServicesOwnAnswerCounts) {
  sudoUid_ = std::to_string(khtest::kNobody);
  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({}, io, seams());
  ASSERT_TRUE(st) << st.error().message() << o.err;
  // The order matters: systemd has to reload before it can enable and restart the new unit, and
  // the main pid means something only after the restart. One "show" is enough here because 4242
  // matches at once.
  EXPECT_EQ(callsOf("systemctl"),
            (std::vector<std::string>{
                "systemctl daemon-reload", "systemctl enable kestrune-helper.service",
                "systemctl restart kestrune-helper.service",
                "systemctl show --property MainPID --value kestrune-helper.service"}));
  // Without --append, usermod would replace the user's other supplementary groups instead of
  // adding one.
  EXPECT_EQ(callsOf("usermod"),
            std::vector<std::string>{"usermod --append --groups kestrune nobody"});
  EXPECT_EQ(socketAsked_, root() + "/run/kestrune/helper.sock");
  EXPECT_NE(o.out.find("允许 nobody（uid 65534）\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("把 nobody 加进了 kestrune 组：要重新登录才连得上服务\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("装好了：服务 kestrune-helper.service 在跑，" + root() +
                       "/run/kestrune/helper.sock，允许用户 [65534]，sing-box "),
            std::string::npos)
      << o.out;
  auto saved = decodeSettings(slurp(data() + "/helper.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->allowUIDs, std::vector<int64_t>{khtest::kNobody});
  EXPECT_EQ(slurp(unit()), serviceUnit(exe()));
  EXPECT_EQ(modeOf(unit()), 0644u);
  // With 0711 others can pass through the directory but not list it, and helper.json at 0600 is
  // readable by its owner alone.
  EXPECT_EQ(modeOf(data()), 0711u);
  EXPECT_EQ(modeOf(data() + "/helper.json"), 0600u);
}

// What the socket answers decides: another process on it, or nothing within
// the limit, fails the install.
TEST_F(LinuxInstall, AnotherProcessOrNoneOnTheSocketFails) {
  // The last case has 0 on both sides. systemd reports MainPID 0 when no main process runs, so
  // merely comparing the two pids would accept a service that never started.
  struct Case {
    std::string mainPid;
    int server;
    std::string error;
  } cases[] = {
      {"4242", 77, "套接字被别的进程占着（pid 77，服务是 pid 4242）"},
      {"4242", -1, "服务起来了但 0 秒内套接字连不上，看 journalctl -u kestrune-helper.service"},
      // Not started yet: no main process.
      {"0", 0, "服务起来了但 0 秒内套接字连不上，看 journalctl -u kestrune-helper.service"},
  };
  for (const auto& c : cases) {
    mainPid_ = c.mainPid;
    server_ = c.server;
    Out o;
    Streams io = streamsTo(o);
    Status st = linuxInstallWith({}, io, seams());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// Without systemd: enabled for the next boot and said so in one line.
TEST_F(LinuxInstall, WithoutSystemdItStartsAtTheNextBoot) {
  systemd_ = false;
  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({}, io, seams());
  ASSERT_TRUE(st) << st.error().message();
  // Reload, restart and show need a running systemd; enable only sets up links on disk, so it is
  // the one call left.
  EXPECT_EQ(callsOf("systemctl"),
            std::vector<std::string>{"systemctl enable kestrune-helper.service"});
  EXPECT_TRUE(
      o.out.ends_with("装好了：kestrune-helper.service 设成了开机启动；这台机器现在没在跑 "
                      "systemd，服务下次开机时启动\n"))
      << o.out;
}

// A failing system program ends the install with its name, code and words.
TEST_F(LinuxInstall, AFailingToolIsNamedWithItsOutput) {
  LinuxAdminSeams s = seams();
  // Replaces the recording function, so calls_ stays empty here. Everything but "enable" succeeds,
  // so the error can only come from that step.
  s.tool = [](const std::vector<std::string>& argv) -> Result<ToolRun> {
    if (argv.size() > 1 && argv[1] == "enable") return ToolRun{1, "Failed to enable unit.\n"};
    return ToolRun{0, "4242\n"};
  };
  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({}, io, s);
  ASSERT_FALSE(st);
  // The message names the program without its directory and drops the newline at the end of its
  // output.
  EXPECT_EQ(st.error().message(),
            "systemctl enable kestrune-helper.service：退出码 1：Failed to enable unit.");
}

// --root writes below the directory and runs nothing: no account, no
// systemd, and the program's place is the packager's.
TEST_F(LinuxInstall, RootWritesBelowItAndRunsNothing) {
  // An ordinary install refuses a program directory with this mode; with --root it must not
  // matter.
  ASSERT_EQ(::chmod((dir_ / "prog").c_str(), 0777), 0);
  LinuxAdminSeams s = seams();
  // Cleared so that only the --root argument decides where the files go.
  s.fsRoot.clear();
  // Set although no call may follow: even with a sudo user known, --root must not run usermod.
  sudoUid_ = std::to_string(khtest::kNobody);
  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({"--root", root()}, io, s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(calls_.empty()) << joined(calls_);
  EXPECT_EQ(slurp(unit()), serviceUnit(exe()));
  EXPECT_TRUE(o.out.ends_with("装好了：" + unit() + " 和 " + data() +
                              "/helper.json 写好了，没动这台机器的用户和 systemd\n"))
      << o.out;

  for (const char* bad : {"relative/dir", "/nonexistent-kh-root"}) {
    Out o2;
    Streams io2 = streamsTo(o2);
    Status st2 = linuxInstallWith({"--root", bad}, io2, s);
    ASSERT_FALSE(st2) << bad;
  }
}

// What was in the data directory before is root's afterwards; what could
// lead out of it is removed as itself, and what it led to is untouched.
TEST_F(LinuxInstall, DataDirectoryIsTakenOverEntryByEntry) {
  // Owned by another user and with a mode of its own, so that following a link to it would show in
  // its owner or mode.
  const std::string outside = dir_ / "outside";
  ASSERT_TRUE(put(outside, "keep", 0644));
  ASSERT_EQ(::chown(outside.c_str(), khtest::kNobody, khtest::kNobody), 0);
  ASSERT_TRUE(makeDirs(data() + "/helper/work"));
  // Opens the directories to everyone and gives entries below to another user, so the takeover has
  // to correct both modes and owners at more than one level.
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
  ASSERT_EQ(::chmod((data() + "/helper").c_str(), 0777), 0);
  ASSERT_TRUE(put(data() + "/helper/work/config.json", "{}", 0666));
  ASSERT_EQ(::chown((data() + "/helper/work").c_str(), khtest::kNobody, khtest::kNobody), 0);
  ASSERT_EQ(::chown((data() + "/helper/work/config.json").c_str(), khtest::kNobody, 0), 0);
  ASSERT_EQ(khtest::plant(khtest::Planted::symlink, data() + "/helper/link", outside), 0);
  // A hard link shares its inode with the file outside. Taking it over with chown and chmod would
  // change that file too, so the name has to be removed instead.
  ASSERT_EQ(khtest::plant(khtest::Planted::hardLink, data() + "/helper/second", outside), 0);
  ASSERT_EQ(khtest::plant(khtest::Planted::fifo, data() + "/helper/fifo", outside), 0);

  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({}, io, seams());
  ASSERT_TRUE(st) << st.error().message();
  struct Want {
    std::string path;
    mode_t mode;  // 0: gone
  } wants[] = {
      {data(), 0711},
      {data() + "/helper", 0700},
      {data() + "/helper/work", 0700},
      {data() + "/helper/work/config.json", 0600},
      {data() + "/helper/link", 0},
      {data() + "/helper/second", 0},
      {data() + "/helper/fifo", 0},
  };
  // Mode 0 matches what modeOf gives for a missing entry. The owner is checked only for entries
  // that should remain, since ownerOf gives 12345 for a missing one.
  for (const auto& w : wants) {
    EXPECT_EQ(modeOf(w.path), w.mode) << w.path;
    if (w.mode) {
      EXPECT_EQ(ownerOf(w.path), 0u) << w.path;
    }
  }
  EXPECT_EQ(slurp(outside), "keep");
  // Had the second name been taken over like config.json, this would read 0600 and the owner below
  // would be root.
  EXPECT_EQ(modeOf(outside), 0644u);
  EXPECT_EQ(ownerOf(outside), khtest::kNobody);
}

// A data directory that is a link is replaced, never followed.
TEST_F(LinuxInstall, DataDirectoryThatIsALinkIsReplaced) {
  const std::string outside = dir_ / "outside-dir";
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  // mkdir applies the umask to its mode, so the full 0777 has to be set again.
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  // Makes only the parent, which leaves the data directory's own name free for the link.
  ASSERT_TRUE(makeDirs(root() + "/var/lib"));
  ASSERT_EQ(::symlink(outside.c_str(), data().c_str()), 0);
  Out o;
  Streams io = streamsTo(o);
  Status st = linuxInstallWith({}, io, seams());
  ASSERT_TRUE(st) << st.error().message();
  auto info = statPath(data());
  ASSERT_TRUE(info);
  // Install must have put a real directory in the link's place; the checks below show that the
  // link's target kept its mode and received no helper.json.
  EXPECT_TRUE(info->directory && !info->link);
  EXPECT_EQ(modeOf(outside), 0777u);
  EXPECT_FALSE(pathExists(outside + "/helper.json"));
}

// The place of the program: fine as the fixture makes it, and each way
// someone else could change what root runs is named.
TEST_F(LinuxInstall, ProgramLocationProblemsNameThePlace) {
  const std::string prog = dir_ / "prog";
  EXPECT_EQ(programLocationProblems(exe()), std::vector<std::string>{});
  // Each spoil breaks one thing and its mend has to undo exactly that, because the cases share the
  // same directory and run one after the other.
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    std::string problem;
  } cases[] = {
      {"directory writable by others", [&] { ::chmod(prog.c_str(), 0777); },
       [&] { ::chmod(prog.c_str(), 0755); }, prog + " 组或别人能写（权限 0777）"},
      // The sticky bit keeps others off root's entries above, not in the
      // program's own directory.
      {"sticky program directory", [&] { ::chmod(prog.c_str(), 01777); },
       [&] { ::chmod(prog.c_str(), 0755); }, prog + " 组或别人能写（权限 1777）"},
      {"directory above writable", [&] { ::chmod(dir_.path().c_str(), 0775); },
       [&] { ::chmod(dir_.path().c_str(), 0755); },
       dir_.path() + " 组或别人能写，又没有粘滞位（权限 0775）"},
      {"directory above of another user", [&] { ::chown(dir_.path().c_str(), khtest::kNobody, 0); },
       [&] { ::chown(dir_.path().c_str(), 0, 0); },
       dir_.path() + " 的所有者是 uid 65534，不是 root"},
      {"program of another user", [&] { ::chown(exe().c_str(), khtest::kNobody, 0); },
       [&] { ::chown(exe().c_str(), 0, 0); }, exe() + " 的所有者是 uid 65534，不是 root"},
      {"sing-box writable", [&] { ::chmod((prog + "/sing-box").c_str(), 0757); },
       [&] { ::chmod((prog + "/sing-box").c_str(), 0755); },
       prog + "/sing-box 组或别人能写（权限 0757）"},
      {"sing-box missing", [&] { ::rename((prog + "/sing-box").c_str(), (prog + "/x").c_str()); },
       [&] { ::rename((prog + "/x").c_str(), (prog + "/sing-box").c_str()); },
       "找不到 sing-box：" + prog + "/sing-box"},
      {"sing-box a link",
       [&] {
         ::rename((prog + "/sing-box").c_str(), (prog + "/x").c_str());
         ::symlink("x", (prog + "/sing-box").c_str());
       },
       [&] {
         ::unlink((prog + "/sing-box").c_str());
         ::rename((prog + "/x").c_str(), (prog + "/sing-box").c_str());
       },
       prog + "/sing-box 是链接"},
  };
  for (const auto& c : cases) {
    c.spoil();
    // Compares the whole list, so one fault must give one message and no follow-up messages.
    EXPECT_EQ(programLocationProblems(exe()), std::vector<std::string>{c.problem}) << c.what;
    c.mend();
    // An assertion, since a fault left behind would make all the later cases report two problems.
    ASSERT_EQ(programLocationProblems(exe()), std::vector<std::string>{}) << c.what;
  }

  // Through a link on the way, to the program or to its directory.
  ASSERT_EQ(::symlink("prog", (dir_ / "via").c_str()), 0);
  ASSERT_EQ(::symlink("kestrune-helper", (prog + "/alias").c_str()), 0);
  // The link is a directory on the way, so the message names that level and not the program at the
  // end of the path.
  EXPECT_EQ(programLocationProblems(dir_ / "via/kestrune-helper"),
            std::vector<std::string>{dir_ / "via 是链接"});
  EXPECT_EQ(programLocationProblems(prog + "/alias"),
            std::vector<std::string>{prog + "/alias 是链接"});
  EXPECT_EQ(programLocationProblems("relative/kestrune-helper"),
            std::vector<std::string>{"relative/kestrune-helper 不是绝对路径"});
}

// install refuses a place with a problem, and a start through a link, before
// anything is made.
TEST_F(LinuxInstall, AnUnsafePlaceIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(::symlink("kestrune-helper", (dir_ / "prog/alias").c_str()), 0);
  // The cases run in order: the second one's spoil sets the directory back to 0755, which leaves
  // the link as its only problem.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string startedAs;
    std::string error;
  } cases[] = {
      {"writable directory", [&] { ::chmod((dir_ / "prog").c_str(), 0775); }, exe(),
       "装的位置不安全：" + (dir_ / "prog") + " 组或别人能写（权限 0775）"},
      {"started through a link", [&] { ::chmod((dir_ / "prog").c_str(), 0755); },
       dir_ / "prog/alias", "装的位置不安全：" + (dir_ / "prog/alias") + " 是链接"},
  };
  for (const auto& c : cases) {
    c.spoil();
    LinuxAdminSeams s = seams();
    // finalPath still gives the real program, so only a check of the path as it was started can
    // find the link.
    s.startedAs = [&]() -> Result<std::string> { return c.startedAs; };
    Out o;
    Streams io = streamsTo(o);
    Status st = linuxInstallWith({}, io, s);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_TRUE(calls_.empty()) << c.what << ": " << joined(calls_);
    // Neither var nor etc exists below the fixture's root at the start, so finding one would mean
    // install had begun writing before it refused.
    EXPECT_FALSE(pathExists(root() + "/var")) << c.what;
    EXPECT_FALSE(pathExists(root() + "/etc")) << c.what;
  }
}

// Steps one directory through a good state, two wrong modes, a missing path and a link, each with
// the exact messages expected.
TEST_F(LinuxInstall, DataDirProblemsNameWhatIsWrong) {
  ASSERT_TRUE(makeDirs(data()));
  ASSERT_EQ(::chmod(data().c_str(), 0711), 0);
  ASSERT_TRUE(put(data() + "/helper.json", "{}", 0600));
  EXPECT_EQ(dataDirProblems(data()), std::vector<std::string>{});
  ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data() + "/helper.json").c_str(), 0644), 0);
  // Both faults are reported together, the directory before the file in it, with the found and the
  // wanted mode.
  EXPECT_EQ(dataDirProblems(data()),
            (std::vector<std::string>{data() + " 的权限是 0755，应该是 0711",
                                      data() + "/helper.json 的权限是 0644，应该是 0600"}));
  EXPECT_EQ(dataDirProblems(root() + "/var/lib/none"),
            std::vector<std::string>{root() + "/var/lib/none 不存在"});
  // The link leads to the data directory, whose modes are still wrong at this point. Only the link
  // is reported, so its target is not looked into.
  ASSERT_EQ(::symlink("kestrune", (root() + "/var/lib/link").c_str()), 0);
  EXPECT_EQ(dataDirProblems(root() + "/var/lib/link"),
            std::vector<std::string>{root() + "/var/lib/link 是链接"});
}

// allow adds users and groups by name or number, each once, removes them
// with --remove, and changes nothing when one of them is unknown.
TEST_F(LinuxInstall, AllowEditsTheListsAndRefusesUnknownNames) {
  LinuxAdminSeams s = seams();
  // The calls share the seams and the same helper.json, so each one works on the lists the
  // previous one left.
  auto allow = [&](Args args) {
    Out o;
    Streams io = streamsTo(o);
    Status st = linuxAllowWith(args, io, s);
    return std::make_pair(st, o.out);
  };
  // "nobody" and 65534 are the same uid, so the user list holds it once: [65534 0]. Groups stay as
  // they were written, so "root" and "0" are both kept although they name one group.
  auto [added, out] =
      allow({"--uid", "nobody", "--uid", "0", "--uid", "65534", "--group", "root", "--group", "0"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(out,
            "把 nobody 加进了 kestrune 组：要重新登录才连得上服务\n"
            "现在允许用户 [65534 0]，组 [root 0]\n");
  // Root opens the socket whatever its group.
  EXPECT_EQ(callsOf("usermod"),
            std::vector<std::string>{"usermod --append --groups kestrune nobody"});
  // The state after the successful call; each refused call must leave exactly this text.
  const std::string before = slurp(data() + "/helper.json");

  // The second case puts a known user before an unknown one: names must all be resolved before
  // anything is saved. 4294967295 is 2^32 - 1, the uid_t value -1, which chown reads as "leave
  // unchanged", so it can't be a user.
  struct Case {
    Args args;
    std::string error;
  } refused[] = {
      {{}, "要写 --uid 或 --group"},
      {{"--uid", "nobody", "--uid", "kh-no-such-user"}, "没有这个用户：kh-no-such-user"},
      {{"--group", "kh-no-such-group"}, "没有这个组：kh-no-such-group"},
      {{"--uid", "4294967295"}, "没有这个用户：4294967295"},
  };
  for (const auto& c : refused) {
    auto [st, o] = allow(c.args);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(slurp(data() + "/helper.json"), before) << c.error;
  }

  // Removal goes by the entry as written: taking out "root" leaves the group "0" in the list.
  auto [removed, out2] = allow({"--remove", "--uid", "0", "--group", "root"});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(out2, "现在允许用户 [65534]，组 [0]\n");
}

// A helper.json that does not decode is kept aside and replaced.
TEST_F(LinuxInstall, ACorruptHelperJsonIsKeptAside) {
  ASSERT_TRUE(makeDirs(data()));
  ASSERT_TRUE(put(data() + "/helper.json", "{not json", 0600));
  Out o;
  Streams io = streamsTo(o);
  // The seams are built in place with an empty fsRoot, so that --root alone decides where
  // helper.json lies.
  Status st = linuxAllowWith({"--uid", "nobody", "--root", root()}, io, [&] {
    LinuxAdminSeams s = seams();
    s.fsRoot.clear();
    return s;
  }());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(slurp(data() + "/helper.json.corrupt"), "{not json");
  EXPECT_NE(o.err.find("helper.json 读不懂，原样留在 " + data() + "/helper.json.corrupt"),
            std::string::npos)
      << o.err;
  // A user was allowed, but with --root no account on this machine is touched, so usermod must not
  // run.
  EXPECT_TRUE(calls_.empty()) << joined(calls_);
  auto saved = decodeSettings(slurp(data() + "/helper.json"));
  ASSERT_TRUE(saved);
  // The new file starts from empty lists and holds only the user given in this call.
  EXPECT_EQ(saved->allowUIDs, std::vector<int64_t>{khtest::kNobody});
}

// uninstall stops and disables the service before its file goes, removes the
// data and run directories, and no account it did not make.
TEST_F(LinuxInstall, UninstallRemovesWhatInstallWrote) {
  // The first pass removes everything, so each pass builds the installed state anew, and calls_ is
  // cleared to hold one run's calls only.
  for (bool systemd : {true, false}) {
    systemd_ = systemd;
    calls_.clear();
    ASSERT_TRUE(makeDirs(root() + "/etc/systemd/system"));
    ASSERT_TRUE(put(unit(), "[Unit]\n", 0644));
    ASSERT_TRUE(makeDirs(data() + "/helper"));
    ASSERT_TRUE(makeDirs(root() + "/run/kestrune"));
    Out o;
    Streams io = streamsTo(o);
    Status st = linuxUninstallWith({}, io, seams());
    ASSERT_TRUE(st) << st.error().message();
    // With systemd running, --now stops the service as well as disabling it, and the reload makes
    // systemd forget the removed unit. Without it there is nothing to stop or reload.
    const std::vector<std::string> want =
        systemd ? std::vector<std::string>{"systemctl disable --now kestrune-helper.service",
                                           "systemctl daemon-reload"}
                : std::vector<std::string>{"systemctl disable kestrune-helper.service"};
    EXPECT_EQ(callsOf("systemctl"), want);
    EXPECT_TRUE(callsOf("userdel").empty() && callsOf("groupdel").empty()) << joined(calls_);
    // The whole output is compared, so the order is fixed too: service, data directory, run
    // directory.
    EXPECT_EQ(o.out, "删了 服务 kestrune-helper.service\n删了 " + data() + "\n删了 " + root() +
                         "/run/kestrune\n");
    EXPECT_FALSE(pathExists(unit()));
    EXPECT_FALSE(pathExists(data()));
  }
  // Nothing installed: nothing to say.
  calls_.clear();
  // The loop's last pass left nothing installed, so this run must succeed without output and
  // without calling any program.
  Out o;
  Streams io = streamsTo(o);
  ASSERT_TRUE(linuxUninstallWith({}, io, seams()));
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(calls_.empty()) << joined(calls_);
}

// ExecStart keeps the path one word whatever it holds, and systemd expands
// nothing in it.
TEST(ServiceUnit, ExecStartQuotesThePath) {
  // A plain path stays unquoted; a space or a special character brings the quotes. systemd expands
  // % and $ even inside quotes, so these are doubled: /opt/100%/kh becomes /opt/100%%/kh. A quote
  // or backslash in the path gets a backslash before it.
  struct Case {
    const char* path;
    const char* line;
  } cases[] = {
      {"/usr/lib/kestrune/kestrune-helper", "ExecStart=/usr/lib/kestrune/kestrune-helper run\n"},
      {"/opt/Kestrune App/kestrune-helper",
       "ExecStart=\"/opt/Kestrune App/kestrune-helper\" run\n"},
      {"/opt/100%/kh", "ExecStart=\"/opt/100%%/kh\" run\n"},
      {"/opt/$HOME/kh", "ExecStart=\"/opt/$$HOME/kh\" run\n"},
      {"/opt/a\"b\\c/kh", "ExecStart=\"/opt/a\\\"b\\\\c/kh\" run\n"},
  };
  for (const auto& c : cases) {
    const std::string unit = serviceUnit(c.path);
    // The searched text includes " run" and the newline, so anything extra after the path would
    // fail the match.
    EXPECT_NE(unit.find(c.line), std::string::npos) << c.path << "\n" << unit;
  }
}

}  // namespace
}  // namespace kh
