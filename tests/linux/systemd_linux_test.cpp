// The program under a real systemd: a Debian 12 container with systemd as
// its PID 1, the program and the stand-in for sing-box installed in it as a
// package would, the service asked by the user who installed it, stopped by
// systemctl and uninstalled. One boot for all of it: a boot is the dear part.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "linux_run.h"
#include "systemd_container.h"
#include "wire/version.h"

namespace {

using namespace std::chrono_literals;
using khtest::Run;
using khtest::show;

constexpr const char* kDir = "/opt/kestrune";
constexpr const char* kExe = "/opt/kestrune/kestrune-helper";
// The stand-in's run prints its ids and capabilities, and lives until
// stopped.
constexpr const char* kStart =
    R"({"config":{"log":{"level":"info"},"fake":{"print_ids":true,"print_caps":true}},"wait_ms":0})";

// Copies from into the container's root as path, root-owned with mode.
testing::AssertionResult place(const khtest::SystemdContainer& c, const std::string& from,
                               const std::string& path, mode_t mode) {
  std::error_code ec;
  const std::string to = c.root() + path;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return testing::AssertionFailure() << "copy " << from << " to " << to << ": " << ec;
  if (::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), mode) != 0)
    return testing::AssertionFailure() << "owner or mode of " << to;
  return testing::AssertionSuccess();
}

// The account files of the container, byte for byte.
std::string accountFiles(const khtest::SystemdContainer& c) {
  std::string out;
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
    out += std::string("== ") + f + "\n" + kh::readFile(c.root() + f).value_or("(missing)\n");
  return out;
}

// The value of a "Name:\tvalue" line of a /proc status text.
std::string field(const std::string& status, const std::string& name) {
  std::smatch m;
  return std::regex_search(status, m, std::regex("(^|\n)" + name + ":\t([^\n]*)")) ? m[2].str()
                                                                                   : "";
}

// What systemctl show gives for one property of the service.
std::string unitProperty(const khtest::SystemdContainer& c, const std::string& name) {
  const khtest::Run r = c.run({"systemctl", "show", "-p", name, "--value", "kestrune-helper"});
  std::string v = r.out;
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

// The state and child's pid that ctl status gives the user (pid 0: none).
std::pair<std::string, int> coreStatus(const khtest::SystemdContainer& c) {
  const khtest::Run r = c.runAs("app", std::string(kExe) + " ctl status");
  std::smatch m;
  std::string state;
  int pid = 0;
  if (std::regex_search(r.out, m, std::regex("\"state\": \"([a-z]+)\""))) state = m[1];
  if (std::regex_search(r.out, m, std::regex("\"pid\": ([0-9]+)"))) pid = std::stoi(m[1]);
  return {state, pid};
}

class SystemdContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    const std::string tree = khtest::systemdTree(KH_SYSTEMD_TREE, why);
    if (tree.empty()) GTEST_SKIP() << why;
    const auto t0 = std::chrono::steady_clock::now();
    box_ = std::make_unique<khtest::SystemdContainer>(tree);
    if (!box_->up()) GTEST_SKIP() << "the container did not boot: " << box_->why();
    std::printf("[ figure ] container booted in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
    // Where a package puts the program: a root-owned folder no one else
    // may write, sing-box beside it.
    const std::string dir = box_->root() + kDir;
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(place(*box_, khtest::helperExe(), kExe, 0755));
    ASSERT_TRUE(place(*box_, khtest::toolsDir() + "/fake-singbox", "/opt/kestrune/sing-box", 0755));
  }
  // The service's journal, for a failed expectation.
  std::string journal() const {
    return box_->run({"journalctl", "--no-pager", "-n", "60", "-u", "kestrune-helper"}).out;
  }

  std::unique_ptr<khtest::SystemdContainer> box_;
};

// From the package's install to its uninstall, as the App's users meet it:
// the service systemd runs for them, sing-box under it with only its own
// user and capabilities, a stop that ends both, and nothing left behind.
TEST_F(SystemdContainer, InstallServeStopUninstall) {
  auto& box = *box_;
  // The program runs inside at all (its C++ runtime linked in, the
  // container has only Debian's base system).
  const khtest::Run version = box.run({kExe, "version"});
  ASSERT_EQ(version.status, 0) << show(version);
  EXPECT_EQ(version.out, kh::versionLine() + "\n");

  const std::string accountsBefore = accountFiles(box);
  const khtest::Run uid = box.run({"id", "-u", "app"});
  ASSERT_EQ(uid.status, 0) << show(uid);
  const std::string appUid = uid.out.substr(0, uid.out.find('\n'));

  // What sudo sets for the command it runs.
  const khtest::Run install =
      box.run({kExe, "install"}, {"SUDO_UID=" + appUid, "SUDO_USER=app"}, 120s);
  ASSERT_EQ(install.status, 0) << show(install) << journal();

  // The hardened unit runs, as systemd itself scores it.
  const khtest::Run active = box.run({"systemctl", "is-active", "kestrune-helper"});
  ASSERT_EQ(active.out, "active\n") << show(active) << journal();
  EXPECT_EQ(unitProperty(box, "NoNewPrivileges"), "yes");
  EXPECT_EQ(unitProperty(box, "ProtectSystem"), "strict");
  const khtest::Run security =
      box.run({"systemd-analyze", "security", "--no-pager", "kestrune-helper"});
  std::smatch score;
  ASSERT_TRUE(std::regex_search(security.out, score,
                                std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
      << show(security);
  std::printf("[ figure ] systemd-analyze security of the running unit: %s\n",
              score[1].str().c_str());
  EXPECT_LE(std::stod(score[1]), 3.0) << security.out;

  // A fresh login has the group install added the user to.
  const khtest::Run hello = box.runAs("app", std::string(kExe) + " ctl hello");
  EXPECT_EQ(hello.status, 0) << show(hello) << journal();

  const khtest::Run start = box.runAs("app", std::string(kExe) + " ctl start '" + kStart + "'");
  ASSERT_EQ(start.status, 0) << show(start) << journal();
  std::pair<std::string, int> core;
  for (int i = 0; i < 100; ++i) {
    core = coreStatus(box);
    if (core.first == "running" && core.second > 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(core.first, "running") << journal();
  ASSERT_GT(core.second, 0);
  const std::string proc = "/proc/" + std::to_string(core.second);

  // sing-box runs as its own user with exactly its two capabilities.
  const khtest::Run coreUser = box.run({"id", "-u", "kestrune-core"});
  ASSERT_EQ(coreUser.status, 0) << show(coreUser);
  const std::string coreUid = coreUser.out.substr(0, coreUser.out.find('\n'));
  const khtest::Run status = box.run({"cat", proc + "/status"});
  ASSERT_EQ(status.status, 0) << show(status);
  const std::string uids = field(status.out, "Uid");
  EXPECT_EQ(uids, coreUid + "\t" + coreUid + "\t" + coreUid + "\t" + coreUid) << status.out;
  EXPECT_EQ(field(status.out, "CapEff"), "0000000000001400") << status.out;
  EXPECT_EQ(field(status.out, "CapAmb"), "0000000000001400") << status.out;

  // systemctl stop ends the child with the service, and the service ends
  // cleanly.
  const khtest::Run stop = box.run({"systemctl", "stop", "kestrune-helper"}, {}, 120s);
  EXPECT_EQ(stop.status, 0) << show(stop) << journal();
  EXPECT_EQ(box.run({"test", "-e", proc}).status, 1) << "sing-box outlived the service";
  EXPECT_EQ(box.run({"systemctl", "is-active", "kestrune-helper"}).out, "inactive\n") << journal();
  EXPECT_EQ(unitProperty(box, "ExecMainStatus"), "0") << journal();
  EXPECT_EQ(unitProperty(box, "Result"), "success") << journal();

  const khtest::Run uninstall = box.run({kExe, "uninstall"}, {}, 120s);
  EXPECT_EQ(uninstall.status, 0) << show(uninstall) << journal();
  EXPECT_EQ(accountFiles(box), accountsBefore);
  // Nothing of the service behind: no unit systemd knows, no link that
  // enabled it, no data or run directory.
  EXPECT_NE(box.run({"systemctl", "cat", "kestrune-helper"}).status, 0);
  for (const char* path : {"/etc/systemd/system/kestrune-helper.service",
                           "/etc/systemd/system/multi-user.target.wants/kestrune-helper.service",
                           "/var/lib/kestrune", "/run/kestrune"}) {
    const khtest::Run left = box.run({"sh", "-c", "test -e \"$0\" || test -L \"$0\"", path});
    EXPECT_EQ(left.status, 1) << path << " is left";
  }
}

}  // namespace
