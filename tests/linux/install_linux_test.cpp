// install and uninstall of the real program as root. So that the machine's
// accounts, units and data stay as they are, each run has a mount namespace
// of its own with copies of /etc, /var/lib, /run and /var/log mounted over
// the real ones; the account files of the copy are compared before and
// after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "linux_run.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

using khtest::runProgram;
using khtest::show;
using khtest::ThrowAwayAccount;

constexpr const char* kUnit = "kestrune-helper.service";

std::string slurp(const std::string& path) { return kh::readFile(path).value_or(""); }

// The lines of text but those of the names given.
std::string without(const std::string& text, std::initializer_list<const char*> names) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);) {
    bool drop = false;
    for (const char* n : names) drop = drop || l.starts_with(std::string(n) + ":");
    if (!drop) out += l + "\n";
  }
  return out;
}

bool hasLineStarting(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(start)) return true;
  return false;
}

struct Entry {
  std::string path;  // below the root, "/" first
  char kind;         // 'd', 'f', 'l'
  mode_t mode;
  uid_t owner;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Entry& e) {
  return o << e.kind << " " << std::oct << e.mode << std::dec << " " << e.owner << " " << e.path;
}

// Everything below root, sorted, links not followed.
std::vector<Entry> tree(const std::string& root) {
  std::vector<Entry> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0) continue;
    const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    out.push_back({p.substr(root.size()), kind, st.st_mode & 07777, st.st_uid});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

// The program and the stand-in as sing-box in a directory of root's, and
// the private copies of the system's directories.
class InstallLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "install is root's";
    ASSERT_TRUE(user_.ok());
    ASSERT_EQ(::mkdir(prog().c_str(), 0755), 0);
    ASSERT_EQ(runProgram({"/bin/cp", khtest::helperExe(), exe()}).status, 0);
    ASSERT_EQ(
        runProgram({"/bin/cp", khtest::toolsDir() + "/fake-singbox", prog() + "/sing-box"}).status,
        0);
    for (const char* d : {"varlib", "run", "varlog"})
      ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0755), 0);
    // The whole of /etc, whose files others' useradd replaces meanwhile;
    // its status is not looked at (a lock file may be gone before it is
    // copied). Our own names are taken out so that install makes them.
    (void)runProgram({"/bin/cp", "-a", "/etc", etc()});
    for (const char* f : {"passwd", "group", "shadow", "gshadow"}) {
      const std::string path = etc() + "/" + f;
      ASSERT_TRUE(kh::pathExists(path)) << path;
      ASSERT_TRUE(kh::writeFile(path, without(slurp(path), {"kestrune", "kestrune-core"})));
    }
    // Ids are the machine's, whatever the copy says: what install makes
    // here gets ids below those other tests' throw-away accounts take
    // meanwhile (from 999 down), so that neither a half-made one in the copy
    // nor one made after it, running a child, shares an id with ours.
    const std::string defs = etc() + "/login.defs";
    std::string text = slurp(defs);
    for (const std::string id : {"SYS_UID", "SYS_GID"})
      text += id + "_MIN 700\n" + id + "_MAX 799\n";
    ASSERT_TRUE(kh::writeFile(defs, text));
    accountsBefore_ = accounts();
  }

  std::string prog() const { return dir_ / "prog"; }
  std::string exe() const { return prog() + "/kestrune-helper"; }
  std::string etc() const { return dir_ / "etc"; }
  std::string unitPath() const { return etc() + "/systemd/system/" + kUnit; }
  std::string wants() const { return etc() + "/systemd/system/multi-user.target.wants/" + kUnit; }

  // The copy's account files, whole.
  std::string accounts() const {
    std::string out;
    for (const char* f : {"passwd", "group", "shadow", "gshadow"})
      out += std::string("== ") + f + "\n" + slurp(etc() + "/" + f);
    return out;
  }

  // argv as root in a mount namespace of its own over the copies, started
  // by sudo for the throw-away user.
  khtest::Run inPrivateSystem(const std::vector<std::string>& argv) const {
    std::vector<std::string> a = {
        "/usr/bin/unshare",
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$1\" /etc && mount --bind \"$2\" /var/lib && mount --bind \"$3\" /run && "
        "mount --bind \"$4\" /var/log && shift 4 && exec \"$@\"",
        "sh",
        etc(),
        dir_ / "varlib",
        dir_ / "run",
        dir_ / "varlog"};
    a.insert(a.end(), argv.begin(), argv.end());
    return runProgram(
        a, {}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SUDO_UID=" + std::to_string(user_.uid())});
  }

  // Nothing of the install is anywhere: no account, no unit, no data.
  void expectUntouched(const std::string& what) const {
    EXPECT_EQ(accounts(), accountsBefore_) << what;
    EXPECT_FALSE(kh::pathExists(unitPath())) << what;
    EXPECT_FALSE(kh::pathExists(wants())) << what;
    EXPECT_EQ(tree(dir_ / "varlib"), std::vector<Entry>{}) << what;
    // mount keeps its own notes in /run/mount.
    std::vector<Entry> run = tree(dir_ / "run");
    std::erase_if(run, [](const Entry& e) { return e.path.starts_with("/mount"); });
    EXPECT_EQ(run, std::vector<Entry>{}) << what;
  }

  ThrowAwayAccount user_ = ThrowAwayAccount::user("inst");
  khtest::TempDir dir_{"inst"};
  std::string accountsBefore_;
};

// A real install makes the group, sing-box's user, the data directory and
// the unit, enabled for the next boot (no systemd runs here); uninstall
// takes all of it away again, and the account files are as they were.
TEST_F(InstallLinux, InstallThenUninstallLeavesTheAccountFilesAsTheyWere) {
  const std::string name = user_.name();
  const auto in = inPrivateSystem({exe(), "install"});
  ASSERT_EQ(in.status, 0) << show(in);
  EXPECT_EQ(in.out,
            "建了组 kestrune\n"
            "建了用户 kestrune-core（sing-box 用它跑）\n"
            "允许 " +
                name + "（uid " + std::to_string(user_.uid()) +
                "）\n"
                "把 " +
                name +
                " 加进了 kestrune 组：要重新登录才连得上服务\n"
                "装好了：kestrune-helper.service 设成了开机启动；这台机器现在没在跑 "
                "systemd，服务下次开机时启动\n");
  EXPECT_EQ(in.err, "");

  const std::string group = slurp(etc() + "/group");
  EXPECT_TRUE(hasLineStarting(group, "kestrune:x:")) << group;
  EXPECT_TRUE(std::regex_search(group, std::regex("\nkestrune:x:[0-9]+:" + name + "\n"))) << group;
  EXPECT_TRUE(hasLineStarting(group, "kestrune-core:x:")) << group;
  EXPECT_TRUE(std::regex_search(slurp(etc() + "/passwd"),
                                std::regex("\nkestrune-core:x:[0-9]+:[0-9]+::/nonexistent:/usr/"
                                           "sbin/nologin\n")))
      << slurp(etc() + "/passwd");
  EXPECT_EQ(slurp(unitPath()).find("ExecStart=" + exe() + " run\n") != std::string::npos, true);
  struct stat st {};
  ASSERT_EQ(::lstat(wants().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string data = dir_ / "varlib/kestrune";
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(
      slurp(data + "/helper.json")
          .starts_with("{\n  \"allow_uids\": [\n    " + std::to_string(user_.uid()) + "\n  ],\n"))
      << slurp(data + "/helper.json");

  const auto out = inPrivateSystem({exe(), "uninstall"});
  ASSERT_EQ(out.status, 0) << show(out);
  EXPECT_EQ(out.out,
            "删了 服务 kestrune-helper.service\n"
            "删了 /var/lib/kestrune\n"
            "删了 用户 kestrune-core\n"
            "删了 组 kestrune\n");
  EXPECT_EQ(out.err, "");
  expectUntouched("after uninstall");
}

// A group kestrune that was there before is used and left: uninstall takes
// away only what install made.
TEST_F(InstallLinux, UninstallLeavesTheAccountsItDidNotMake) {
  const auto pre = inPrivateSystem({"/usr/sbin/groupadd", "--system", "kestrune"});
  ASSERT_EQ(pre.status, 0) << show(pre);
  const std::string groupBefore = slurp(etc() + "/group");
  const auto in = inPrivateSystem({exe(), "install"});
  ASSERT_EQ(in.status, 0) << show(in);
  EXPECT_EQ(in.out.find("建了组"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("建了用户 kestrune-core"), std::string::npos) << in.out;
  const auto out = inPrivateSystem({exe(), "uninstall"});
  ASSERT_EQ(out.status, 0) << show(out);
  EXPECT_EQ(out.out,
            "删了 服务 kestrune-helper.service\n"
            "删了 /var/lib/kestrune\n"
            "删了 用户 kestrune-core\n");
  // The group stays, with the member install added to it.
  const std::string group = slurp(etc() + "/group");
  EXPECT_TRUE(std::regex_search(group, std::regex("\nkestrune:x:[0-9]+:" + user_.name() + "\n")))
      << group;
  EXPECT_EQ(without(group, {"kestrune"}), without(groupBefore, {"kestrune"}));
  EXPECT_FALSE(hasLineStarting(slurp(etc() + "/passwd"), "kestrune-core:"));
}

// A folder the throw-away user may change, and a start through a link, are
// refused before anything is made.
TEST_F(InstallLinux, UnsafePlaceIsRefusedBeforeAnythingChanges) {
  const std::string uid = std::to_string(user_.uid());
  ASSERT_EQ(::symlink(exe().c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("prog", (dir_ / "via").c_str()), 0);
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    std::string started;
    std::string problem;
  } cases[] = {
      {"the user's folder", [&] { ::chown(prog().c_str(), user_.uid(), 0); },
       [&] { ::chown(prog().c_str(), 0, 0); }, exe(),
       prog() + " 的所有者是 uid " + uid + "，不是 root"},
      {"the user's group may write",
       [&] {
         ::chown(prog().c_str(), 0, user_.gid());
         ::chmod(prog().c_str(), 0775);
       },
       [&] {
         ::chown(prog().c_str(), 0, 0);
         ::chmod(prog().c_str(), 0755);
       },
       exe(), prog() + " 组或别人能写（权限 0775）"},
      {"sing-box of the user", [&] { ::chown((prog() + "/sing-box").c_str(), user_.uid(), 0); },
       [&] { ::chown((prog() + "/sing-box").c_str(), 0, 0); }, exe(),
       prog() + "/sing-box 的所有者是 uid " + uid + "，不是 root"},
      {"a link to the program", [] {}, [] {}, dir_ / "link", (dir_ / "link") + " 是链接"},
      {"a link to its folder", [] {}, [] {}, dir_ / "via/kestrune-helper",
       (dir_ / "via") + " 是链接"},
  };
  for (const auto& c : cases) {
    c.spoil();
    const auto r = inPrivateSystem({c.started, "install"});
    c.mend();
    EXPECT_EQ(r.status, 1) << c.what << "\n" << show(r);
    EXPECT_EQ(r.err, "kestrune-helper: 装的位置不安全：" + c.problem + "\n") << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    expectUntouched(c.what);
  }
}

// --root writes these files below the directory and nothing else, whoever
// runs it; systemd's own tools find nothing to say of the unit and score
// it at most 3.0.
TEST_F(InstallLinux, RootWritesTheUnitThatSystemdAccepts) {
  const std::string root = dir_ / "staging";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const auto r = inPrivateSystem({exe(), "install", "--root", root});
  ASSERT_EQ(r.status, 0) << show(r);
  const std::string unit = root + "/etc/systemd/system/" + kUnit;
  EXPECT_EQ(r.out, "允许 " + user_.name() + "（uid " + std::to_string(user_.uid()) +
                       "）\n装好了：" + unit + " 和 " + root +
                       "/var/lib/kestrune/helper.json 写好了，没动这台机器的用户和 systemd\n");
  const std::vector<Entry> want = {
      {"/etc", 'd', 0755, 0},
      {"/etc/systemd", 'd', 0755, 0},
      {"/etc/systemd/system", 'd', 0755, 0},
      {"/etc/systemd/system/kestrune-helper.service", 'f', 0644, 0},
      {"/var", 'd', 0755, 0},
      {"/var/lib", 'd', 0755, 0},
      {"/var/lib/kestrune", 'd', 0711, 0},
      {"/var/lib/kestrune/helper.json", 'f', 0600, 0},
  };
  EXPECT_EQ(tree(root), want);
  expectUntouched("--root");

  const auto verify = runProgram({"/usr/bin/systemd-analyze", "verify", unit});
  EXPECT_EQ(verify.status, 0) << show(verify);
  EXPECT_EQ(verify.out + verify.err, "") << "systemd-analyze verify has something to say";

  const auto security =
      runProgram({"/usr/bin/systemd-analyze", "security", "--offline=true", "--no-pager", unit});
  std::cout << security.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security.out, m,
                                std::regex("Overall exposure level for kestrune-helper\\.service: "
                                           "([0-9]+\\.[0-9])")))
      << show(security);
  EXPECT_LE(std::stod(m[1]), 3.0) << security.out;
}

}  // namespace
