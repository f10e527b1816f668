// Children held by pidfds: what a launched child starts with, how its end
// is seen, signalled and waited for, and what runs as someone else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "eventually.h"
#include "linsys/fd.h"
#include "linsys/process.h"

namespace kh::linsys {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kNetAdmin = uint64_t{1} << 12;
constexpr uint64_t kNetBindService = uint64_t{1} << 10;
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kUsersGroup = 100;

Credentials runAs(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups, uint64_t caps) {
  Credentials c;
  c.uid = uid;
  c.gid = gid;
  c.groups = std::move(groups);
  c.ambientCaps = caps;
  return c;
}

Command shell(const std::string& script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

Command sleeper() {
  Command c;
  c.path = "/bin/sleep";
  c.args = {"30"};
  return c;
}

// Kills and reaps what a test launched, on every way out of it.
class Reaper {
 public:
  explicit Reaper(const Process& p) : p_(p) {}
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    if (!p_.valid()) return;
    (void)p_.Kill();
    if (p_.isChild()) (void)p_.Wait();
  }

 private:
  const Process& p_;
};

// All of a child's output to its end.
std::string readAll(OutputPipe& out) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(buf, *n);
  }
}

struct Ran {
  std::string out;
  ExitStatus exit;
};

// Launches, reads to the end, waits.
Ran run(const Command& c) {
  auto child = Launch(c);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  Reaper reaper(child->process);
  Ran r;
  r.out = readAll(*child->output);
  auto st = child->process.Wait();
  EXPECT_TRUE(st) << st.error().message();
  if (st) r.exit = *st;
  return r;
}

std::string linkAt(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

std::map<std::string, std::string> statusFields(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t v = line.find_first_not_of(" \t", colon + 1);
    m[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  return m;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// No child of this process has exited unreaped.
bool noZombieChild() {
  siginfo_t info{};
  const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  return rc != 0 || info.si_pid == 0;
}

TEST(ProcessLaunch, OutputAndEnd) {
  struct Case {
    std::string script;
    std::string out;
    ExitStatus exit;
  } cases[] = {
      {"echo hi", "hi\n", {0, 0}},         {"echo out; echo err >&2; exit 3", "out\nerr\n", {3, 0}},
      {"exit 255", "", {255, 0}},          {"echo bye; kill -TERM $$", "bye\n", {0, SIGTERM}},
      {"kill -KILL $$", "", {0, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Ran r = run(shell(c.script));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit.code, c.exit.code);
    EXPECT_EQ(r.exit.signal, c.exit.signal);
  }
  EXPECT_EQ((ExitStatus{0, SIGTERM}.signalName()), "SIGTERM");
}

TEST(ProcessLaunch, ExactEnvironmentAndDirectory) {
  Command env;
  env.path = "/usr/bin/env";
  env.env = {"A=1", "B=two words", "EMPTY="};
  EXPECT_EQ(run(env).out, "A=1\nB=two words\nEMPTY=\n");
  env.env.clear();
  EXPECT_EQ(run(env).out, "");

  Command pwd;
  pwd.path = "/bin/pwd";
  pwd.args = {"-P"};
  pwd.dir = "/usr/share";
  EXPECT_EQ(run(pwd).out, std::filesystem::canonical("/usr/share").string() + "\n");
  pwd.dir.clear();
  EXPECT_EQ(run(pwd).out, std::filesystem::current_path().string() + "\n");
}

// The child's descriptors, group and signals, seen from here while it runs,
// against a parent that has a descriptor without O_CLOEXEC, a signal
// ignored and one blocked.
TEST(ProcessLaunch, StartsClean) {
  Fd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  auto child = Launch(sleeper());
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  Reaper reaper(child->process);
  const std::string proc = "/proc/" + std::to_string(child->process.pid());

  const auto fds = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The loader opens the libraries for a moment after the exec; a leaked
  // descriptor stays.
  const std::vector<std::string> stdio = {"0", "1", "2"};
  khtest::eventually([&] { return fds() == stdio; }, 5s);
  EXPECT_EQ(fds(), stdio);
  EXPECT_EQ(linkAt(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(linkAt(proc + "/fd/1").rfind("pipe:", 0), 0u) << linkAt(proc + "/fd/1");
  EXPECT_EQ(linkAt(proc + "/fd/1"), linkAt(proc + "/fd/2"));

  EXPECT_EQ(::getpgid(child->process.pid()), child->process.pid());
  EXPECT_NE(::getpgid(child->process.pid()), ::getpgrp());

  const auto st = statusFields(slurp(proc + "/status"));
  EXPECT_EQ(st.at("SigBlk"), "0000000000000000");
  EXPECT_EQ(st.at("SigIgn"), "0000000000000000");
}

TEST(ProcessLaunch, FailuresBeforeTheProgramAreErrors) {
  const std::string dir = ::testing::TempDir() + "kh-proc-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/plain";
  std::ofstream(file) << "not a program\n";
  struct Case {
    std::string name;
    std::string path, dir, arg;
    int err;
    std::string message;
  } cases[] = {
      {"missing program", "/nonexistent/prog", "", "", ENOENT,
       "启动 /nonexistent/prog：execve /nonexistent/prog：" + errnoText(ENOENT)},
      {"not executable", file, "", "", EACCES,
       "启动 " + file + "：execve " + file + "：" + errnoText(EACCES)},
      {"missing directory", "/bin/true", dir + "/none", "", ENOENT,
       "启动 /bin/true：chdir " + dir + "/none：" + errnoText(ENOENT)},
      {"directory is a file", "/bin/true", file, "", ENOTDIR,
       "启动 /bin/true：chdir " + file + "：" + errnoText(ENOTDIR)},
      {"empty path", "", "", "", EINVAL, "启动 ：路径、参数或环境为空或含 NUL"},
      {"NUL in an argument", "/bin/true", "", std::string("a\0b", 3), EINVAL,
       "启动 /bin/true：路径、参数或环境为空或含 NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd;
    cmd.path = c.path;
    cmd.dir = c.dir;
    if (!c.arg.empty()) cmd.args = {c.arg};
    auto child = Launch(cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().errnoCode(), c.err);
    EXPECT_EQ(child.error().message(), c.message);
    EXPECT_TRUE(noZombieChild());
  }
  std::filesystem::remove_all(dir);
}

TEST(ProcessSignal, ToTheChildAndItsGroup) {
  auto child = Launch(sleeper());
  ASSERT_TRUE(child) << child.error().message();
  {
    Reaper reaper(child->process);
    ASSERT_TRUE(child->process.Signal(SIGTERM));
    auto st = child->process.Wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->signal, SIGTERM);
    // Reaped: the pidfd still names it, and says so.
    EXPECT_EQ(child->process.Signal(SIGTERM).error().errnoCode(), ESRCH);
    EXPECT_FALSE(child->process.alive());
    auto again = child->process.Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->signal, SIGTERM);
  }

  // A grandchild in the group: the group's signal, by the pidfd or by the
  // number, and the kill reach it.
  enum class Way { pidfd, number, kill };
  for (const Way way : {Way::pidfd, Way::number, Way::kill}) {
    SCOPED_TRACE(static_cast<int>(way));
    auto parent = Launch(shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(parent) << parent.error().message();
    Reaper reaper(parent->process);
    std::string line;
    char c = 0;
    while (parent->output->read(&c, 1).value_or(0) == 1 && c != '\n') line += c;
    auto grandchild = OpenProcess(std::stoi(line));
    ASSERT_TRUE(grandchild) << grandchild.error().message();
    Reaper reapGrandchild(*grandchild);
    const Process& p = parent->process;
    ASSERT_TRUE(way == Way::kill     ? p.Kill()
                : way == Way::number ? p.SignalGroupByNumber(SIGTERM)
                                     : p.SignalGroup(SIGTERM));
    auto st = p.Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, way == Way::kill ? SIGKILL : SIGTERM);
    EXPECT_TRUE(khtest::eventually([&] { return !grandchild->alive(); }, 10s));
    // Reaped, the number may be anyone's: it is not used.
    EXPECT_EQ(p.SignalGroupByNumber(0).error().errnoCode(), ESRCH);
  }
  // Nor for a process that is not ours, whose reap we cannot see.
  auto self = OpenProcess(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->SignalGroupByNumber(0).error().errnoCode(), ESRCH);
}

// PID 1 here reaps no orphans, so a dead process may linger as a zombie:
// the pidfd tells it from a live one, kill(pid, 0) cannot.
TEST(ProcessAlive, AnExitedChildIsNotAliveBeforeItIsReaped) {
  Command t;
  t.path = "/bin/true";
  auto child = Launch(t);
  ASSERT_TRUE(child) << child.error().message();
  Reaper reaper(child->process);
  const int pid = child->process.pid();
  pollfd p{child->process.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_FALSE(child->process.alive());
  EXPECT_EQ(::kill(pid, 0), 0) << "a zombie answers kill(pid, 0)";
  auto st = child->process.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(noZombieChild());

  auto reaped = OpenProcess(pid);
  ASSERT_FALSE(reaped);
  EXPECT_EQ(reaped.error().errnoCode(), ESRCH);

  auto live = Launch(sleeper());
  ASSERT_TRUE(live);
  Reaper reapLive(live->process);
  EXPECT_TRUE(live->process.alive());
}

TEST(ProcessOpen, AProcessNotOurs) {
  auto self = OpenProcess(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->alive());
  EXPECT_FALSE(self->isChild());
  EXPECT_EQ(self->Wait().error().errnoCode(), ECHILD);
  auto exe = ProcessExe(*self);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
  auto uid = ProcessUid(*self);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::getuid());

  for (const int pid : {0, -1}) EXPECT_FALSE(OpenProcess(pid)) << pid;

  // A child's, and once it has exited (a zombie still has /proc/PID) none.
  auto child = Launch(sleeper());
  ASSERT_TRUE(child);
  Reaper reaper(child->process);
  exe = ProcessExe(child->process);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/bin/sleep").string());
  ASSERT_TRUE(child->process.Signal(SIGKILL));
  pollfd p{child->process.pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const std::string gone = "进程 " + std::to_string(child->process.pid()) + " 已经结束";
  EXPECT_EQ(ProcessExe(child->process).error().message(), gone);
  EXPECT_EQ(ProcessUid(child->process).error().message(), gone);
}

// close() from another thread ends a read that nothing else would end: the
// child holds the pipe open and writes nothing.
TEST(ProcessOutput, CloseEndsABlockedRead) {
  auto child = Launch(sleeper());
  ASSERT_TRUE(child) << child.error().message();
  Reaper reaper(child->process);
  Result<size_t> got = size_t{99};
  std::thread reader([&] {
    char buf[16];
    got = child->output->read(buf, sizeof buf);
  });
  std::this_thread::sleep_for(100ms);
  child->output->close();
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(child->output->closed());
  char buf[16];
  EXPECT_EQ(child->output->read(buf, sizeof buf).value_or(99), 0u);
  EXPECT_TRUE(child->process.alive());
}

TEST(ProcessRunCollect, TailLimitAndLeftovers) {
  auto tail = RunCollect(shell("head -c 100000 /dev/zero | tr '\\0' x; echo END"), 20s, 10);
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_TRUE(tail->status());
  EXPECT_GE(tail->output.size(), 10u);
  EXPECT_LT(tail->output.size(), 20u);
  EXPECT_TRUE(tail->output.ends_with("xxxxxxEND\n")) << tail->output;

  // Over the limit: the whole group is killed, the grandchild too.
  auto slow = RunCollect(shell("sleep 30 & echo $!; sleep 30"), 300ms);
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_TRUE(slow->killed);
  EXPECT_EQ(slow->status().error().message(), "300ms 内没结束，杀掉了");
  EXPECT_TRUE(slow->status().error().is(ErrorKind::Timeout));
  const int grandchild = std::stoi(slow->output);
  auto held = OpenProcess(grandchild);
  EXPECT_TRUE(!held || khtest::eventually([&] { return !held->alive(); }, 10s));

  // A grandchild that keeps the pipe after the leader's exit: the run ends
  // with the leader and takes the grandchild with it.
  auto kept = RunCollect(shell("sleep 30 & echo $!"), 20s);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->status());
  held = OpenProcess(std::stoi(kept->output));
  EXPECT_TRUE(!held || khtest::eventually([&] { return !held->alive(); }, 10s));

  struct Case {
    std::string script;
    std::string error;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "退出码 3"},
      {"kill -TERM $$", "被信号 SIGTERM 结束"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunCollect(shell(c.script), 20s);
    ASSERT_TRUE(r) << r.error().message();
    if (c.error.empty())
      EXPECT_TRUE(r->status());
    else
      EXPECT_EQ(r->status().error().message(), c.error);
  }
  auto missing = RunCollect(Command{"/nonexistent/prog", {}, {}, "", {}}, 20s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().errnoCode(), ENOENT);
}

// As root: the child's user, groups, capabilities and umask.
TEST(ProcessCredentials, WhatTheChildRunsAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's credentials";
  const auto own = statusFields(slurp("/proc/self/status"));
  const mode_t oldMask = ::umask(022);
  ::umask(oldMask);
  char ownMask[8];
  std::snprintf(ownMask, sizeof ownMask, "%04o", static_cast<unsigned>(oldMask));

  struct Case {
    std::string name;
    Credentials creds;
    std::string ids;   // id -u, id -g, id -G
    std::string caps;  // CapInh CapPrm CapEff CapBnd CapAmb NoNewPrivs
    std::string umask;
  };
  const std::vector<Case> cases = {
      {"nobody with CAP_NET_ADMIN", runAs(kNobody, kUsersGroup, {kNobody, 4}, kNetAdmin),
       "65534\n100\n100 4 65534\n",
       "0000000000001000 0000000000001000 0000000000001000 0000000000001000 0000000000001000 1",
       "0077"},
      {"nobody with two capabilities", runAs(kNobody, kNobody, {}, kNetAdmin | kNetBindService),
       "65534\n65534\n65534\n",
       "0000000000001400 0000000000001400 0000000000001400 0000000000001400 0000000000001400 1",
       "0077"},
      {"nobody with none", runAs(kNobody, kNobody, {}, 0), "65534\n65534\n65534\n",
       "0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000 1",
       "0077"},
      {"left empty: as the parent", {}, "", "", ownMask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = shell(
        "id -u; id -g; id -G; umask; grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs)' "
        "/proc/self/status");
    cmd.creds = c.creds;
    const Ran r = run(cmd);
    ASSERT_TRUE(r.exit.success()) << r.out;
    std::istringstream in(r.out);
    std::string u, g, groups, mask;
    std::getline(in, u);
    std::getline(in, g);
    std::getline(in, groups);
    std::getline(in, mask);
    std::string rest((std::istreambuf_iterator<char>(in)), {});
    const auto st = statusFields(rest);
    const std::string caps = st.at("CapInh") + " " + st.at("CapPrm") + " " + st.at("CapEff") + " " +
                             st.at("CapBnd") + " " + st.at("CapAmb") + " " + st.at("NoNewPrivs");
    if (c.creds.empty()) {
      EXPECT_EQ(u, "0");
      EXPECT_EQ(caps, own.at("CapInh") + " " + own.at("CapPrm") + " " + own.at("CapEff") + " " +
                          own.at("CapBnd") + " " + own.at("CapAmb") + " " + own.at("NoNewPrivs"));
    } else {
      EXPECT_EQ(u + "\n" + g + "\n" + groups + "\n", c.ids);
      EXPECT_EQ(caps, c.caps);
    }
    EXPECT_EQ(mask, c.umask);
  }

  // The directory is entered with the child's rights, not root's.
  const std::string dir = ::testing::TempDir() + "kh-proc-private-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  Command t;
  t.path = "/bin/true";
  t.dir = dir;
  t.creds = runAs(kNobody, kNobody, {}, 0);
  auto denied = Launch(t);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "启动 /bin/true：chdir " + dir + "：" + errnoText(EACCES));
}

// The parent-death signal follows the thread that launched: a child
// launched from a thread that then ends is killed, also after a change of
// credentials (which clears the signal when set before it).
TEST(ProcessDeathSignal, TheLaunchingThreadEnds) {
  std::vector<Credentials> rows = {{}};
  if (::geteuid() == 0) rows.push_back(runAs(kNobody, kNobody, {}, kNetAdmin));
  for (const auto& creds : rows) {
    SCOPED_TRACE(creds.empty() ? "as the parent" : "as nobody");
    Command c = sleeper();
    c.creds = creds;
    Result<Child> child = Error("not launched");
    std::thread([&] { child = Launch(c); }).join();
    ASSERT_TRUE(child) << child.error().message();
    Reaper reaper(child->process);
    auto st = child->process.WaitFor(10s);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->has_value()) << "still running after its launcher ended";
    EXPECT_EQ((*st)->signal, SIGKILL);
  }
}

}  // namespace
}  // namespace kh::linsys
