// The Core with the real Linux process system and the stand-in sing-box,
// run as a throw-away user of the test's own: what the child starts with,
// the ground it stands on (its own work directory under a run directory
// that stays root's), links it plants there, and what it leaves behind.
#include "core/core_linux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "core/core.h"
#include "core_fixture.h"
#include "eventually.h"
#include "linsys/fd.h"
#include "linsys/process.h"
#include "linsys/users.h"
#include "linux_run.h"
#include "planted.h"
#include "temp_dir.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

using khtest::ThrowAwayAccount;

struct Meta {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // type and permissions
  bool operator==(const Meta&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Meta& m) {
  return os << m.uid << ":" << m.gid << " " << std::oct << m.mode << std::dec;
}

Meta metaOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode};
}

// Runs step in a child process as uid:gid without other groups: 0 when it
// worked, else what failed (an errno, or 255 when it could not become them).
int asUser(uint32_t uid, uint32_t gid, const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    ::_exit(step() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The children of this process that no one has reaped, running or not.
std::vector<std::string> childrenOfThisProcess() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(readFile(task.path().string() + "/children").value_or(""));
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

class CoreLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "sing-box's own user is root's to make and run as";
    user_ = std::make_unique<ThrowAwayAccount>(ThrowAwayAccount::user("core"));
    ASSERT_TRUE(user_->ok());
    ring_ = std::make_shared<LogRing>(4000);
    core_ = std::make_unique<Core>(
        fake_, run_, ring_, nullptr,
        [this](std::string_view l) {
          std::lock_guard lock(logMu_);
          helperLog_.emplace_back(l);
        },
        linuxCoreSystem({.singBox = fake_, .user = user_->name()}), timings());
  }
  // The product's own; the cases of the restart policy shorten them.
  virtual CoreTimings timings() const { return {}; }
  void TearDown() override {
    core_.reset();
    // Nothing of the children's is left once the Core is gone.
    EXPECT_EQ(childrenOfThisProcess(), std::vector<std::string>{});
    user_.reset();
  }

  Result<StartResult> start(const std::string& fake, const FileMap& files = {},
                            RestartPolicy pol = {}, Peer peer = Peer{1000, 0, "1000"},
                            bool stopWithOwner = false) {
    const std::string text = R"({"log":{"level":"info"},"fake":)" + fake + "}";
    auto tree = decodeConfigTree(text);
    EXPECT_TRUE(tree);
    StartParams p;
    p.config.text = text;
    p.waitMs = 0;
    p.restart = pol;
    p.stopWithOwner = stopWithOwner;
    return core_->Start(peer, *tree, text, files, p);
  }
  std::vector<std::string> runLines(const std::string& run, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : ring_->Tail(run, 4000))
      if (t.starts_with(prefix)) out.push_back(t.substr(prefix.size()));
    return out;
  }
  // Waits for a line of the run that matches.
  bool waitLine(const std::string& run, const std::regex& re,
                std::chrono::milliseconds limit = 20s) {
    return khtest::eventually(
        [&] {
          for (const auto& t : ring_->Tail(run, 4000))
            if (std::regex_match(t, re)) return true;
          return false;
        },
        limit);
  }
  std::string helperLog() {
    std::lock_guard lock(logMu_);
    std::string s;
    for (const auto& l : helperLog_) s += l + "\n";
    return s;
  }
  // The ground as it must be: the run directory root's and passable only,
  // the pid file root's, the work directory and all in it the child's.
  void expectGround(const FileMap& files) {
    const mode_t dir = S_IFDIR, file = S_IFREG;
    EXPECT_EQ(metaOf(run_), (Meta{0, 0, dir | 0711}));
    EXPECT_EQ(metaOf(run_ + "/core.pid"), (Meta{0, 0, file | 0600}));
    const Meta mineDir{user_->uid(), user_->gid(), dir | 0700};
    const Meta mineFile{user_->uid(), user_->gid(), file | 0600};
    EXPECT_EQ(metaOf(work_), mineDir);
    EXPECT_EQ(metaOf(work_ + "/config.json"), mineFile);
    for (const auto& [rel, content] : files) {
      EXPECT_EQ(metaOf(work_ + "/" + rel), mineFile) << rel;
      EXPECT_EQ(readFile(work_ + "/" + rel).value_or(""), content) << rel;
      for (std::string d = parentDir(rel); !d.empty(); d = parentDir(d))
        EXPECT_EQ(metaOf(work_ + "/" + d), mineDir) << d;
    }
  }

  khtest::TempDir dir_{"core"};
  const std::string fake_ = khtest::toolsDir() + "/fake-singbox";
  const std::string run_ = dir_ / "helper";
  const std::string work_ = run_ + "/core";
  std::unique_ptr<ThrowAwayAccount> user_;
  std::shared_ptr<LogRing> ring_;
  std::unique_ptr<Core> core_;
  std::mutex logMu_;
  std::vector<std::string> helperLog_;
};

const FileMap kFiles = {{"rules/geo.srs", "geo"}, {"rules/deep/site.srs", "site"}};

// The child runs as its user with its two capabilities and nothing else of
// the service's, in a directory of its own that it can read; stopped and
// started again, the ground is laid the same way.
TEST_F(CoreLinux, ChildRunsAsItsUserOnGroundOfItsOwn) {
  const std::string facts =
      R"({"print_ids":true,"print_caps":true,"print_fds":true,"print_env":true,"print_cwd":true})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = start(facts, kFiles);
    ASSERT_TRUE(r) << r.error().message() << "\n" << helperLog();
    ASSERT_TRUE(waitLine(r->runId, std::regex(".*sing-box started.*"))) << helperLog();
    const std::string u = std::to_string(user_->uid()), g = std::to_string(user_->gid());
    EXPECT_EQ(runLines(r->runId, "UID "), std::vector<std::string>{u + " " + u + " " + u});
    EXPECT_EQ(runLines(r->runId, "GID "), std::vector<std::string>{g + " " + g + " " + g});
    EXPECT_EQ(runLines(r->runId, "GROUPS"), std::vector<std::string>{""});
    std::map<std::string, std::string> caps;
    for (const std::string& c : runLines(r->runId, "CAP ")) {
      const size_t sp = c.find(' ');
      caps[c.substr(0, sp)] = sp == std::string::npos ? "" : c.substr(sp + 1);
    }
    EXPECT_EQ(caps["CapEff"], "0000000000001400");
    EXPECT_EQ(caps["CapAmb"], "0000000000001400");
    EXPECT_EQ(caps["CapPrm"], "0000000000001400");
    EXPECT_EQ(caps["CapBnd"], "0000000000001400");
    EXPECT_EQ(caps["NoNewPrivs"], "1");
    std::vector<std::string> fds;
    for (const std::string& f : runLines(r->runId, "FD ")) fds.push_back(f.substr(0, f.find(' ')));
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    std::vector<std::string> env = runLines(r->runId, "ENV ");
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{"HOME=" + work_, "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                             "TMPDIR=" + work_}));
    EXPECT_EQ(runLines(r->runId, "CWD "), std::vector<std::string>{work_});
    expectGround(kFiles);
    EXPECT_EQ(readFile(run_ + "/core.pid").value_or(""), std::to_string(r->pid) + "\n");

    const auto stopped = core_->Stop(5s, "App 让停");
    EXPECT_TRUE(stopped.existed);
    ASSERT_TRUE(stopped.exit);
    EXPECT_EQ(stopped.exit->code, 0);
    EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
    EXPECT_FALSE(pathExists(run_ + "/core.pid"));
  }
}

// Between two runs the child's user may leave anything in its directory:
// the next start lays new ground, and never changes or writes anything
// outside through what was planted.
TEST_F(CoreLinux, WhatTheUserPlantedNeverLeadsOutside) {
  const std::string decoyDir = dir_ / "decoy", decoy = decoyDir + "/site.srs";
  ASSERT_EQ(::mkdir(decoyDir.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(decoy, "root's"));
  ASSERT_EQ(::chmod(decoy.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<int()> plant;  // as the user, in its directory
  };
  const std::string w = work_;
  const Case cases[] = {
      {"the configuration a link to /etc/shadow",
       [w] {
         ::unlink((w + "/config.json").c_str());
         return ::symlink("/etc/shadow", (w + "/config.json").c_str()) == 0 ? 0 : errno;
       }},
      // A folder of root's, not "/": a fault here must not reach the machine.
      {"a folder a link to a folder of root's",
       [w, decoyDir] {
         std::error_code ec;
         std::filesystem::remove_all(w + "/rules/deep", ec);
         return ::symlink(decoyDir.c_str(), (w + "/rules/deep").c_str()) == 0 ? 0 : errno;
       }},
      {"a file a FIFO",
       [w] {
         ::unlink((w + "/rules/geo.srs").c_str());
         return khtest::plant(khtest::Planted::fifo, w + "/rules/geo.srs", "");
       }},
  };
  const auto outside = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(decoyDir))
      names.push_back(e.path().filename().string());
    std::ostringstream s;
    // Only its owner and mode: other tests' users come and go meanwhile.
    s << metaOf("/etc/shadow") << " | " << metaOf("/") << " | " << metaOf(decoyDir) << " "
      << names.size() << " | " << metaOf(decoy) << " " << readFile(decoy).value_or("?");
    return s.str();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = start("{}", kFiles);
    ASSERT_TRUE(first) << first.error().message();
    core_->Stop(5s, "App 让停");
    ASSERT_EQ(asUser(user_->uid(), user_->gid(), c.plant), 0);
    const std::string before = outside();
    khtest::HangGuard guard({work_ + "/rules/geo.srs"});
    auto second = start("{}", kFiles);
    ASSERT_TRUE(second) << second.error().message() << "\n" << helperLog();
    EXPECT_EQ(outside(), before);
    expectGround(kFiles);
    core_->Stop(5s, "App 让停");
  }
}

// A grandchild the child leaves, holding its output or not, is ended with
// it and reaped: whether the child exits on its own or is stopped.
TEST_F(CoreLinux, WhatTheChildLeavesEndsWithIt) {
  struct Case {
    const char* name;
    std::string fake;
    bool stop;
  };
  const Case cases[] = {
      {"exits on its own", R"({"spawn_grandchild":true,"grandchild_ms":60000,"exit_after_ms":300})",
       false},
      {"stopped", R"({"spawn_grandchild":true,"grandchild_ms":60000})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.fake, {}, RestartPolicy{false, 5, 300, 1});
    ASSERT_TRUE(r) << r.error().message();
    const std::regex said("grandchild pid ([0-9]+)");
    ASSERT_TRUE(waitLine(r->runId, said)) << helperLog();
    int pid = 0;
    for (const std::string& l : runLines(r->runId, "grandchild pid ")) pid = std::stoi(l);
    ASSERT_GT(pid, 0);
    // Pinned while its parent, the child, still runs.
    linsys::Fd grandchild(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    ASSERT_TRUE(grandchild);
    const auto t0 = std::chrono::steady_clock::now();
    if (c.stop)
      core_->Stop(5s, "App 让停");
    else
      ASSERT_TRUE(khtest::waitCoreState(*core_, CoreState::failed, 20s)) << helperLog();
    // Long before the grandchild would have let go of the output.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(khtest::eventually(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 5s));
    siginfo_t info{};
    EXPECT_NE(::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(grandchild.get()), &info,
                       WEXITED | WNOHANG | WNOWAIT),
              0);
    EXPECT_EQ(childrenOfThisProcess(), std::vector<std::string>{});
  }
}

// ---- The Core's cases with real children, on fast timings ----

// Writes a file others may read (the stand-in as the user reads its
// configuration).
bool put(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), 0644) == 0;
}

// The caller's process by its pidfd, as the server gives it to the Core:
// readable means exited.
class PidfdOwner final : public PeerProcess {
 public:
  explicit PidfdOwner(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))) {}
  bool ok() const { return static_cast<bool>(fd_); }
  bool alive() override {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  linsys::Fd fd_;
};

// A process the test starts itself, held (so that the Core's end of what
// its children leave never takes it) and ended on every way out.
class Started {
 public:
  explicit Started(const linsys::Command& cmd) {
    auto c = linsys::Launch(cmd);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) child_ = std::move(*c);
  }
  ~Started() {
    if (!child_.process.valid()) return;
    (void)child_.process.Kill();
    (void)child_.process.Wait();
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  bool ok() const { return child_.process.valid(); }
  int pid() const { return child_.process.pid(); }
  const linsys::Process& process() const { return child_.process; }
  // Reads its output until text comes; false at its end without it.
  bool waitOutput(std::string_view text) {
    std::string seen;
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      auto n = child_.output->read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      seen.append(buf, *n);
    }
    return true;
  }

 private:
  linsys::Child child_;
};

class CoreLinuxCases : public CoreLinux {
 protected:
  CoreTimings timings() const override {
    CoreTimings t;
    t.restartUnit = 50ms;
    t.ownerPoll = 100ms;
    t.staleGrace = 500ms;
    t.stalePoll = 20ms;
    return t;
  }
  bool waitHelperLine(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return khtest::waitRingLine(
        *ring_, [&](const std::string& l) { return l == text; }, limit);
  }
  bool waitHelperLine(const std::regex& re, std::chrono::milliseconds limit = 20s) {
    return khtest::waitRingLine(
        *ring_, [&](const std::string& l) { return std::regex_match(l, re); }, limit);
  }
  bool waitState(CoreState s, std::chrono::milliseconds limit = 20s) {
    return khtest::waitCoreState(*core_, s, limit);
  }
  // The pids of the restarted children, in order.
  std::vector<int> restartedPids() {
    std::vector<int> out;
    const std::regex re("sing-box 重起了（pid ([0-9]+)）");
    for (const std::string& l : khtest::helperLines(*ring_)) {
      std::smatch m;
      if (std::regex_match(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }
  // The stand-in's run command as the Core gives it, for a child of the test.
  linsys::Command standIn(const std::string& fake, const std::string& dir) {
    linsys::Command c;
    c.path = fake_;
    c.args = {"run", "-c", dir + "/config.json", "-D", dir, "--disable-color"};
    c.env = {"PATH=/usr/bin:/bin"};
    c.dir = dir;
    EXPECT_TRUE(put(dir + "/config.json", R"({"fake":)" + fake + "}"));
    return c;
  }
};

// A child that keeps dying is started again after 1, then 2 units, each
// time a new process as its user that lives its own life (the timer's
// thread that asked for it ends at once), until the policy gives up.
TEST_F(CoreLinuxCases, RestartsWithDelaysThenGivesUp) {
  auto r = start(R"({"print_ids":true,"exit_after_ms":300,"exit_code":1})", {},
                 RestartPolicy{true, 2, 300, 100});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(waitHelperLine("sing-box 退出了（code 1），1 秒后重起（第 1 次）")) << helperLog();
  EXPECT_TRUE(waitHelperLine("sing-box 退出了（code 1），2 秒后重起（第 2 次）")) << helperLog();
  ASSERT_TRUE(waitState(CoreState::failed)) << helperLog();
  const StatusResult s = core_->Snapshot();
  // Every exit was the child's own after its 300 ms, not a signal.
  EXPECT_EQ(s.lastError, "sing-box 退出了（code 1），300 秒内已经重起 2 次，不再重起");
  EXPECT_EQ(s.restarts, 2);
  EXPECT_EQ(s.runId, r->runId);
  ASSERT_TRUE(s.lastExit);
  EXPECT_EQ(s.lastExit->code, 1);
  EXPECT_EQ(s.lastExit->signal, "");
  EXPECT_FALSE(s.lastExit->byStop);
  const std::vector<int> pids = restartedPids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], r->pid);
  EXPECT_NE(pids[1], pids[0]);
  // All three ran as the user.
  const std::string u = std::to_string(user_->uid());
  EXPECT_EQ(runLines(r->runId, "UID "), std::vector<std::string>(3, u + " " + u + " " + u));
  EXPECT_FALSE(std::filesystem::exists(run_ + "/core.pid"));
}

// How a run ends after its child crashes: a signal from outside is named
// as one and restarted; a crash before the minimum uptime is not; code 255
// is the highest a Linux child can give.
TEST_F(CoreLinuxCases, CrashesAreNamedAndRestartedByThePolicy) {
  struct Case {
    const char* name;
    std::string fake;
    RestartPolicy pol;
    bool killIt;  // the test kills the first child with SIGKILL
    std::string line;
  };
  const Case cases[] = {
      {"killed",
       "{}",
       {true, 5, 300, 1},
       true,
       "sing-box 退出了（信号 SIGKILL），1 秒后重起（第 1 次）"},
      {"too soon", R"({"exit_after_ms":100,"exit_code":1})", {true, 5, 300, 60000}, false, ""},
      {"code 255",
       R"({"exit_after_ms":100,"exit_code":255})",
       {false, 5, 300, 1},
       false,
       "sing-box 退出了（code 255）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = start(c.fake, {}, c.pol);
    ASSERT_TRUE(r) << r.error().message();
    if (c.killIt) {
      ASSERT_TRUE(waitLine(r->runId, std::regex(".*sing-box started.*"))) << helperLog();
      linsys::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>(r->pid), 0U)));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0U), 0);
      ASSERT_TRUE(waitHelperLine(c.line)) << helperLog();
      ASSERT_TRUE(waitHelperLine(std::regex("sing-box 重起了（pid [0-9]+）"))) << helperLog();
      EXPECT_TRUE(waitState(CoreState::running));
      const StatusResult s = core_->Snapshot();
      ASSERT_TRUE(s.lastExit);
      EXPECT_EQ(s.lastExit->code, -1);
      EXPECT_EQ(s.lastExit->signal, "SIGKILL");
      EXPECT_NE(s.pid, r->pid);
      core_->Stop(5s, "App 让停");
      continue;
    }
    ASSERT_TRUE(waitState(CoreState::failed)) << helperLog();
    const StatusResult s = core_->Snapshot();
    if (c.line.empty()) {
      EXPECT_TRUE(
          std::regex_match(s.lastError, std::regex("sing-box 起来 [0-9]+ 毫秒就退出了（code 1）")))
          << s.lastError;
      EXPECT_EQ(s.restarts, 0);
    } else {
      EXPECT_EQ(s.lastError, c.line);
    }
  }
}

// A child that ignores SIGTERM is killed, its group with it, once the
// grace has passed; one that stops takes only as long as it needs.
TEST_F(CoreLinuxCases, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  auto r = start(R"({"ignore_break":true})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(waitLine(r->runId, std::regex(".*sing-box started.*"))) << helperLog();
  linsys::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<int>(r->pid), 0U)));
  ASSERT_TRUE(fd);
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = core_->Stop(300ms, "App 让停");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, -1);
  EXPECT_EQ(stopped.exit->signal, "SIGKILL");
  EXPECT_TRUE(stopped.exit->byStop);
  const auto lines = khtest::helperLines(*ring_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "sing-box 300 毫秒内没停，强制结束（App 让停）");
  EXPECT_EQ(lines.back(), "sing-box 停了（App 让停）");
  pollfd p{fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);

  // The polite stop reaches one that listens, long before the grace.
  auto polite = start("{}");
  ASSERT_TRUE(polite) << polite.error().message();
  ASSERT_TRUE(waitLine(polite->runId, std::regex(".*sing-box started.*"))) << helperLog();
  stopped = core_->Stop(20s, "App 让停");
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, 0);
  EXPECT_EQ(stopped.exit->signal, "");
}

// A grandchild that keeps the output pipe open does not hold up the exit:
// each exit is handled and restarted on time, and the policy gives up
// long before the grandchildren would let go.
TEST_F(CoreLinuxCases, GrandchildHoldingThePipeDoesNotHoldTheExit) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = start(R"({"spawn_grandchild":true,"grandchild_ms":60000,"exit_after_ms":300})", {},
                 RestartPolicy{true, 1, 300, 1});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(waitState(CoreState::failed, 30s)) << helperLog();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  const StatusResult s = core_->Snapshot();
  EXPECT_EQ(s.lastError, "sing-box 退出了（code 0），300 秒内已经重起 1 次，不再重起");
  ASSERT_TRUE(s.lastExit);
  EXPECT_EQ(s.lastExit->code, 0);
  EXPECT_EQ(runLines(r->runId, "grandchild pid ").size(), 2u);
}

// The owner watch follows the App's own process through its pidfd: killed,
// the run stops; without stop_with_owner, or while it lives, the run goes
// on.
TEST_F(CoreLinuxCases, OwnerWatchStopsTheRunWhenTheAppDies) {
  struct Case {
    const char* name;
    bool watch;
    bool kill;
  };
  const Case cases[] = {
      {"watched and killed", true, true},
      {"watched and alive", true, false},
      {"not watched", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    linsys::Command sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.args = {"60"};
    auto app = std::make_unique<Started>(sleeper);
    ASSERT_TRUE(app->ok());
    auto owner = std::make_shared<PidfdOwner>(app->pid());
    ASSERT_TRUE(owner->ok());
    const int appPid = app->pid();
    Peer peer{1000, appPid, "", 1000, {}, owner};
    auto r = start("{}", {}, RestartPolicy{}, peer, c.watch);
    ASSERT_TRUE(r) << r.error().message();
    if (c.kill) app.reset();  // killed and reaped
    if (c.watch && c.kill) {
      EXPECT_TRUE(
          waitHelperLine("起这次连接的 App（pid " + std::to_string(appPid) + "）没了，停掉"))
          << helperLog();
      EXPECT_TRUE(waitHelperLine("sing-box 停了（App 没了）")) << helperLog();
      EXPECT_TRUE(waitState(CoreState::idle));
      // The child is gone, not merely no longer watched.
      EXPECT_EQ(core_->Snapshot().pid, 0);
    } else {
      // Many owner polls later the run still goes on.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(core_->Snapshot().state, CoreState::running);
      EXPECT_EQ(core_->Snapshot().pid, r->pid);
      EXPECT_EQ(runLines(r->runId, "sing-box 停了（App 没了）"), std::vector<std::string>{});
      core_->Stop(5s, "App 让停");
    }
  }
}

// After a service that died: a stand-in left running as the user is
// stopped (killed once the grace is over when it ignores SIGTERM); a
// process at that pid that is not one (another program as the user, the
// stand-in as root) is left alone. The pid file goes either way.
TEST_F(CoreLinuxCases, StaleCleanupStopsOnlyALeftOverSingBox) {
  struct Case {
    const char* name;
    std::string fake;  // empty: /bin/sleep
    bool asUser;
    bool stopped;
    int signal;  // how it ends when stopped
  };
  const Case cases[] = {
      {"left-over", "{}", true, true, 0},
      {"left-over ignoring SIGTERM", R"({"ignore_break":true})", true, true, SIGKILL},
      {"another program as the user", "", true, false, 0},
      {"the stand-in as root", "{}", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(logMu_);
      helperLog_.clear();
    }
    std::filesystem::remove_all(run_);
    std::filesystem::create_directories(work_);
    std::filesystem::permissions(run_, std::filesystem::perms(0711));
    ASSERT_EQ(::chown(work_.c_str(), c.asUser ? user_->uid() : 0, c.asUser ? user_->gid() : 0), 0);
    linsys::Command cmd;
    if (c.fake.empty()) {
      cmd.path = "/bin/sleep";
      cmd.args = {"60"};
      cmd.dir = work_;
    } else {
      cmd = standIn(c.fake, work_);
    }
    if (c.asUser) {
      cmd.creds.uid = user_->uid();
      cmd.creds.gid = user_->gid();
      cmd.creds.ambientCaps = 0x1400;
    }
    Started left(cmd);
    ASSERT_TRUE(left.ok());
    const int pid = left.pid();
    // Up and past its signal set-up before the clean-up comes.
    if (!c.fake.empty()) {
      ASSERT_TRUE(left.waitOutput("sing-box started"));
    }
    ASSERT_TRUE(put(run_ + "/core.pid", std::to_string(pid) + "\n"));
    ASSERT_TRUE(put(work_ + "/config.json", "{}"));
    const auto t0 = std::chrono::steady_clock::now();
    core_->cleanupStale();
    // The kill waits for the whole grace.
    if (c.signal == SIGKILL) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    }
    EXPECT_FALSE(std::filesystem::exists(run_ + "/core.pid"));
    const std::string said = "上次的 sing-box（pid " + std::to_string(pid) + "）还在跑，停掉";
    EXPECT_EQ(helperLog().find(said) != std::string::npos, c.stopped) << helperLog();
    if (c.stopped) {
      auto ended = left.process().WaitFor(10s);
      ASSERT_TRUE(ended && *ended) << c.name;
      EXPECT_EQ((*ended)->signal, c.signal);
      if (c.signal == 0) {
        EXPECT_EQ((*ended)->code, 0);
      }
    } else {
      EXPECT_TRUE(left.process().alive());
    }
  }
}

}  // namespace
}  // namespace kh
