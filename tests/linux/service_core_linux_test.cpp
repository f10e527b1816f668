// The real service and its child from the outside: the service killed
// outright, and a start whose caller hangs up at once. The service runs
// sing-box as kestrune-core; so that the machine's accounts stay as they
// are, it runs in a mount namespace of its own where that name is a
// throw-away user of the test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "eventually.h"
#include "linsys/fd.h"
#include "linsys/users.h"
#include "linux_run.h"
#include "linux_service.h"
#include "planted.h"
#include "private_etc.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

std::string slurp(const std::string& path) { return kh::readFile(path).value_or(""); }

using khtest::ThrowAwayAccount;

// Orphans of the service come to this process (else to PID 1, which here
// never reaps them); whatever is still a child of it at the end is killed
// and reaped.
class Subreaper {
 public:
  Subreaper() { ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() {
    for (;;) {
      std::vector<int> pids;
      for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream in(slurp(t.path().string() + "/children"));
        for (int pid; in >> pid;) pids.push_back(pid);
      }
      if (pids.empty()) break;
      for (int pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// kestrune-helper run in a mount namespace of its own whose kestrune-core
// is the throw-away user, its standard error in a file.
class Service : public khtest::ServiceProcess {
 public:
  // Nothing is started (and up() is false) when the copy of /etc could not
  // be made.
  // group, when given, is the gid the name kestrune has there, and its
  // members.
  Service(const khtest::TempDir& dir, const ThrowAwayAccount& core, const std::string& group = {})
      : ServiceProcess(argvFor(dir, core, group), dir / "helper.sock", dir / "helper.log"),
        dir_(dir.path()) {}

  // The state and child's pid that status gives (pid 0 when none).
  std::pair<std::string, int> status() {
    const auto r = ctl({"status"});
    std::smatch m;
    std::string state;
    int pid = 0;
    if (std::regex_search(r.out, m, std::regex("\"state\": \"([a-z]+)\""))) state = m[1];
    if (std::regex_search(r.out, m, std::regex("\"pid\": ([0-9]+)"))) pid = std::stoi(m[1]);
    return {state, pid};
  }
  std::string pidFile() const { return dir_ + "/state/core.pid"; }

 private:
  static std::vector<std::string> argvFor(const khtest::TempDir& dir, const ThrowAwayAccount& core,
                                          const std::string& group) {
    const std::string etc = dir / "etc";
    if (!khtest::makePrivateEtc(etc, core, group)) return {};
    std::vector<std::string> argv = khtest::withPrivateEtc(etc);
    for (std::string w :
         {helperExe(), std::string("run"), std::string("--socket"), dir / "helper.sock",
          std::string("--state"), dir / "state", std::string("--singbox"),
          khtest::toolsDir() + "/fake-singbox", std::string("--settings"), dir / "helper.json"})
      argv.push_back(std::move(w));
    return argv;
  }

  std::string dir_;
};

const std::string kStart = R"({"config":{"log":{"level":"info"},"fake":{}},"wait_ms":0})";

kh::linsys::Fd pin(int pid) {
  return kh::linsys::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
}
bool exited(const kh::linsys::Fd& fd, std::chrono::milliseconds within) {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}
// The real uid /proc gives for pid.
std::string uidOf(int pid) {
  std::smatch m;
  const std::string s = slurp("/proc/" + std::to_string(pid) + "/status");
  return std::regex_search(s, m, std::regex("\nUid:\t([0-9]+)")) ? std::string(m[1]) : "";
}

class ServiceCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
    ASSERT_TRUE(reaper_.ok());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_TRUE(user_.ok());
  }
  khtest::TempDir dir_{"svc-core"};
  Subreaper reaper_;
  ThrowAwayAccount user_ = ThrowAwayAccount::user("svc");
};

// Killed outright, the service takes its child with it within a second or
// two (the parent-death signal), and the next run on the same state clears
// the pid file it left and starts anew.
TEST_F(ServiceCore, KilledServiceTakesItsChildAndTheNextRunCleansUp) {
  std::optional<Service> svc(std::in_place, dir_, user_);
  ASSERT_TRUE(svc->up()) << svc->log();
  const auto r = svc->ctl({"start", kStart});
  ASSERT_EQ(r.status, 0) << show(r) << svc->log();
  const auto [state, pid] = svc->status();
  EXPECT_EQ(state, "running");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(uidOf(pid), std::to_string(user_.uid()));
  auto child = pin(pid);
  ASSERT_TRUE(child);
  EXPECT_EQ(svc->stop(SIGKILL), 128 + SIGKILL);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(exited(child, 10s)) << "the killed service's child outlived it";
  std::printf("[ figure ] service killed to child gone: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  EXPECT_TRUE(kh::pathExists(svc->pidFile())) << "nothing was left to clean up";

  svc.emplace(dir_, user_);
  ASSERT_TRUE(svc->up()) << svc->log();
  EXPECT_FALSE(kh::pathExists(svc->pidFile()));
  EXPECT_EQ(svc->status().first, "idle");
  const auto again = svc->ctl({"start", kStart});
  EXPECT_EQ(again.status, 0) << show(again) << svc->log();
  const auto [state2, pid2] = svc->status();
  EXPECT_EQ(state2, "running");
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(svc->stop(SIGTERM), 0) << svc->log();
}

// A start whose caller hangs up as soon as it has asked still starts the
// child, and the child lives on after the connection's thread has ended.
TEST_F(ServiceCore, StartWhoseConnectionClosesAtOnceLeavesTheChildRunning) {
  Service svc(dir_, user_);
  ASSERT_TRUE(svc.up()) << svc.log();
  {
    kh::linsys::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    svc.socket().copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const std::string line = R"({"id":1,"method":"start","params":)" + kStart + "}\n";
    ASSERT_EQ(::send(s.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  int pid = 0;
  ASSERT_TRUE(khtest::eventually(
      [&] {
        const auto [state, p] = svc.status();
        pid = p;
        return state == "running" && p > 0;
      },
      20s))
      << svc.log();
  auto child = pin(pid);
  ASSERT_TRUE(child);
  // Long after the connection and its thread are gone.
  EXPECT_FALSE(exited(child, 2000ms)) << svc.log();
  const auto [state, still] = svc.status();
  EXPECT_EQ(state, "running");
  EXPECT_EQ(still, pid);
  const auto stopped = svc.ctl({"stop"});
  EXPECT_EQ(stopped.status, 0) << show(stopped);
  EXPECT_TRUE(exited(child, 10s));
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace

namespace {

// Every match of re's first group in text, in order.
std::vector<std::string> allOf(const std::string& text, const std::string& re) {
  std::vector<std::string> out;
  const std::regex r(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1]);
  return out;
}

// The App's way in, with users of their own: outside the group the socket
// stays shut; a member is told it is not allowed until allow_uids names
// it, and then its start runs sing-box as its own user with only its two
// capabilities, nothing inherited and nothing of the caller's environment.
TEST_F(ServiceCore, GroupThenAllowListThenAStartOfTheUsers) {
  ThrowAwayAccount group = ThrowAwayAccount::group("kgrp");
  ThrowAwayAccount outsider = ThrowAwayAccount::user("out");
  ThrowAwayAccount member = ThrowAwayAccount::user("mem");
  ASSERT_TRUE(group.ok() && outsider.ok() && member.ok());
  const std::string g = std::to_string(group.gid());
  Service svc(dir_, user_, g + ":" + member.name());
  ASSERT_TRUE(svc.up()) << svc.log();
  struct stat st {};
  ASSERT_EQ(::lstat(svc.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group.gid());
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  const auto as = [](const ThrowAwayAccount& u, const std::string& groups) {
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid()),
                                    "--regid=" + std::to_string(u.gid()),
                                    groups.empty() ? "--clear-groups" : "--groups=" + groups};
  };
  const auto out = svc.ctl({"status"}, as(outsider, ""));
  EXPECT_EQ(out.status, 1) << show(out);
  EXPECT_NE(out.err.find("connect " + svc.socket() + "：" + kh::errnoText(EACCES)),
            std::string::npos)
      << show(out);

  const auto refused = svc.ctl({"status"}, as(member, g));
  EXPECT_EQ(refused.status, 1) << show(refused);
  EXPECT_NE(refused.out.find("\"code\": \"forbidden\""), std::string::npos) << show(refused);

  ASSERT_TRUE(kh::writeFile(dir_ / "helper.json",
                            R"({"allow_uids":[)" + std::to_string(member.uid()) + "]}"));
  const auto start = svc.ctl(
      {"start",
       R"({"config":{"log":{"level":"info"},"fake":{"print_ids":true,"print_caps":true,"print_fds":true,"print_env":true}},"wait_ms":0})"},
      as(member, g));
  ASSERT_EQ(start.status, 0) << show(start) << svc.log();
  std::string logs;
  ASSERT_TRUE(khtest::eventually(
      [&] {
        logs = svc.ctl({"logs"}, as(member, g)).out;
        return logs.find("NoNewPrivs") != std::string::npos;
      },
      10s))
      << logs << svc.log();
  const std::string u = std::to_string(user_.uid());
  EXPECT_EQ(allOf(logs, "UID ([0-9 ]+)\""), std::vector<std::string>{u + " " + u + " " + u});
  for (const char* cap : {"CapEff", "CapAmb"})
    EXPECT_EQ(allOf(logs, std::string("CAP ") + cap + " ([0-9a-f]+)"),
              std::vector<std::string>{"0000000000001400"})
        << cap;
  EXPECT_EQ(allOf(logs, "CAP NoNewPrivs ([0-9]+)"), std::vector<std::string>{"1"});
  EXPECT_EQ(allOf(logs, "FD ([0-9]+)"), (std::vector<std::string>{"0", "1", "2"}));
  std::vector<std::string> env = allOf(logs, "ENV ([A-Z_]+)=");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"HOME", "PATH", "TMPDIR"}));

  const auto stopped = svc.ctl({"stop"}, as(member, g));
  EXPECT_EQ(stopped.status, 0) << show(stopped);
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
