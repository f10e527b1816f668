// The Core's state machine over an in-process stand-in for child processes:
// busy/force, check and launch failures, readiness, restarts and their
// guards, stop during a restart, the kill after the grace, the output drain
// rule, the owner watch and the stale clean-up. Every suite here runs under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core_fixture.h"
#include "temp_dir.h"
#include "texts.h"
#ifndef _WIN32
#include "planted.h"
#endif

namespace kh {
namespace {

using namespace std::chrono_literals;

// One stand-in child. The test drives it: output, exit, listening.
struct FakeProc {
  std::mutex mu;
  std::condition_variable cv;
  int pid = 0;
  ChildCommand cmd;
  std::string pending;
  bool writersClosed = false;  // every holder of the pipe's write end is gone
  bool readerClosed = false;
  bool holdPipe = false;  // a "grandchild" keeps the write end after the exit
  bool ignoreInterrupt = false;
  bool listening = false;
  std::optional<uint32_t> exitCode;
  int interrupts = 0;

  void emit(std::string_view text) {
    std::lock_guard l(mu);
    pending += text;
    cv.notify_all();
  }
  void exit(uint32_t code) {
    std::lock_guard l(mu);
    if (exitCode) return;
    exitCode = code;
    if (!holdPipe) writersClosed = true;
    cv.notify_all();
  }
  bool exited() {
    std::lock_guard l(mu);
    return exitCode.has_value();
  }
  bool readerWasClosed() {
    std::lock_guard l(mu);
    return readerClosed;
  }
};

class FakeChild final : public CoreChild {
 public:
  FakeChild(std::shared_ptr<FakeProc> p, std::function<Status(int)> interrupt)
      : p_(std::move(p)), interrupt_(std::move(interrupt)) {}
  int pid() const override { return p_->pid; }
  Result<size_t> read(char* buf, size_t size) override {
    std::unique_lock l(p_->mu);
    p_->cv.wait(l, [&] { return !p_->pending.empty() || p_->writersClosed || p_->readerClosed; });
    if (p_->readerClosed || p_->pending.empty()) return size_t{0};
    const size_t n = std::min(size, p_->pending.size());
    std::copy_n(p_->pending.data(), n, buf);
    p_->pending.erase(0, n);
    return n;
  }
  void closeOutput() override {
    std::lock_guard l(p_->mu);
    p_->readerClosed = true;
    p_->cv.notify_all();
  }
  Result<ChildExit> wait() override {
    std::unique_lock l(p_->mu);
    p_->cv.wait(l, [&] { return p_->exitCode.has_value(); });
    return ChildExit{*p_->exitCode, ""};
  }
  Status interrupt() override { return interrupt_(p_->pid); }
  Status kill(uint32_t code) override {
    p_->exit(code);
    return {};
  }

 private:
  std::shared_ptr<FakeProc> p_;
  std::function<Status(int)> interrupt_;
};

class FakeSystem final : public CoreSystem {
 public:
  // Called for every launch before the Core sees the child.
  std::function<void(FakeProc&)> onLaunch;
  std::optional<std::string> failLaunch;
  CheckOutcome checkResult;

  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) override {
    std::function<void(FakeProc&)> hook;
    {
      std::lock_guard l(mu_);
      if (failLaunch) return Error(*failLaunch);
      hook = onLaunch;
    }
    auto p = std::make_shared<FakeProc>();
    p->cmd = cmd;
    {
      std::lock_guard l(mu_);
      p->pid = nextPid_++;
      procs_.push_back(p);
    }
    if (hook) hook(*p);
    cv_.notify_all();
    return std::unique_ptr<CoreChild>(
        std::make_unique<FakeChild>(p, [this](int pid) { return interrupt(pid); }));
  }
  CheckOutcome runCheck(const ChildCommand& cmd, std::chrono::milliseconds) override {
    std::lock_guard l(mu_);
    checkCmds.push_back(cmd);
    return checkResult;
  }
  std::vector<std::string> platformEnv(const std::string& dir) override {
    return {"SystemRoot=C:\\Windows", "TEMP=" + dir};
  }
  Status giveWorkDir(const std::string&, const ChildCredentials&) override { return {}; }
  std::string_view politeStop() const override { return "CTRL_BREAK"; }
  // The polite stop of the process with this pid, through whichever of its
  // held objects the Core used.
  Status interrupt(int pid) {
    auto p = byPid(pid);
    {
      std::lock_guard l(mu_);
      interrupted.push_back(pid);
    }
    if (!p) return Error("no such process");
    {
      std::lock_guard l(p->mu);
      ++p->interrupts;
      if (p->ignoreInterrupt) return {};
    }
    p->exit(0);
    return {};
  }
  bool processAlive(int pid) override {
    std::lock_guard l(mu_);
    if (alive.count(pid)) return true;
    for (auto& p : procs_)
      if (p->pid == pid) {
        std::lock_guard pl(p->mu);
        return !p->exitCode;
      }
    return false;
  }
  // A held process of this fake acts on the pid it was opened for.
  class Held final : public HeldProcess {
   public:
    Held(FakeSystem& s, int pid) : s_(s), pid_(pid) {}
    bool alive() override { return s_.processAlive(pid_); }
    Status interrupt() override { return s_.interrupt(pid_); }
    Status kill(uint32_t code) override { return s_.killPid(pid_, code); }

   private:
    FakeSystem& s_;
    int pid_;
  };
  std::unique_ptr<HeldProcess> openSingBox(int pid) override {
    std::lock_guard l(mu_);
    if (!singBoxPids.count(pid)) return nullptr;
    return std::make_unique<Held>(*this, pid);
  }
  Status killPid(int pid, uint32_t code) {
    {
      std::lock_guard l(mu_);
      killed.push_back(pid);
      alive.erase(pid);
    }
    if (auto p = byPid(pid)) p->exit(code);
    return {};
  }
  bool dialable(const std::string& addr, std::chrono::milliseconds) override {
    std::lock_guard l(mu_);
    ++dials;
    for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
      std::lock_guard pl((*it)->mu);
      if ((*it)->listening && !(*it)->exitCode && !addr.empty()) return true;
    }
    return false;
  }
  void cleanNetwork(const CoreLog&) override { ++ruleRemovals; }

  std::shared_ptr<FakeProc> proc(size_t i) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return procs_.size() > i; });
    return procs_.size() > i ? procs_[i] : nullptr;
  }
  size_t launches() {
    std::lock_guard l(mu_);
    return procs_.size();
  }
  std::shared_ptr<FakeProc> byPid(int pid) {
    std::lock_guard l(mu_);
    for (auto& p : procs_)
      if (p->pid == pid) return p;
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeProc>> procs_;
  int nextPid_ = 1000;
  std::vector<ChildCommand> checkCmds;
  std::vector<int> interrupted, killed;
  std::set<int> alive, singBoxPids;
  std::atomic<int> ruleRemovals{0};
  std::atomic<int> dials{0};
};

// The product's timings, shortened where a test would otherwise wait them
// out in real time.
CoreTimings fastTimings() {
  CoreTimings t;
  t.readyPoll = 5ms;
  t.ownerPoll = 20ms;
  t.restartUnit = 5ms;
  t.drain = 100ms;
  t.staleGrace = 300ms;
  t.stalePoll = 5ms;
  return t;
}

class CoreConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = std::make_shared<LogRing>(4000);
    sys_ = std::make_shared<FakeSystem>();
    makeCore(fastTimings());
  }
  void TearDown() override { core_.reset(); }

  void makeCore(const CoreTimings& timings) {
    core_.reset();
    core_ = std::make_unique<Core>(
        "/opt/sb/sing-box", dir_ + "/helper", ring_, nullptr,
        [this](std::string_view l) {
          std::lock_guard lock(logMu_);
          helperLog_.emplace_back(l);
        },
        sys_, timings, clock_);
  }

  static ConfigTree tree(std::string_view cfg) {
    auto t = decodeConfigTree(cfg);
    EXPECT_TRUE(t) << cfg;
    return t ? *t : ConfigTree{};
  }
  Result<StartResult> start(const Peer& peer, std::string_view cfg, StartParams params = {}) {
    return core_->Start(peer, tree(cfg), cfg, {}, params);
  }
  static StartParams params(std::optional<int64_t> waitMs, RestartPolicy policy = {}) {
    StartParams p;
    p.waitMs = waitMs;
    p.restart = policy;
    return p;
  }

  std::vector<std::string> helperLines() { return khtest::helperLines(*ring_); }
  bool hasLine(std::string_view text) { return khtest::hasHelperLine(*ring_, text); }
  bool waitLine(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return khtest::waitRingLine(
        *ring_, [&](const std::string& l) { return l == text; }, limit);
  }
  bool waitState(CoreState state, std::chrono::milliseconds limit = 10s) {
    return khtest::waitCoreState(*core_, state, limit);
  }
  static const apiError& api(const Result<StartResult>& r) { return khtest::startError(r); }
  // Waits until n of the Core's threads are left.
  bool waitTasks(size_t n, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (core_->liveTasks() != n) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  khtest::TempDir tmp_{"core"};
  std::string dir_ = tmp_ / "d";  // absent until the Core or a test makes it
  std::shared_ptr<LogRing> ring_;
  std::shared_ptr<FakeSystem> sys_;
  std::shared_ptr<khtest::JumpClock> clock_ = std::make_shared<khtest::JumpClock>();
  std::unique_ptr<Core> core_;
  std::mutex logMu_;
  std::vector<std::string> helperLog_;

  const Peer alice_{1001, 11, "S-1-5-21-1-2-3-1001"};
  const Peer bob_{1002, 12, "S-1-5-21-1-2-3-1002"};
  const Peer admin_{0, 13, "S-1-5-21-1-2-3-500"};
};

const char* kPlain = R"({"log":{"level":"info"}})";
const char* kClash = R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})";
const char* kClashSecret =
    R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"s"}}})";
const std::string kNoSecretNote =
    "Clash API（127.0.0.1:9090）没设 secret：这台电脑上的每个用户都能连上它，看到连接、切换出站；"
    "access_control_allow_origin 没设时（默认 *），用户打开的任何网页也能；"
    "设了 secret 就只有带着它的才能用";
const char* kTun =
    R"({"inbounds":[{"type":"tun"}],"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}}})";

TEST_F(CoreConcurrent, StatusBeforeAnyStart) {
  ring_->Add("", "helper", "x");
  StatusResult s = core_->Snapshot();
  json::Writer w;
  s.writeJSON(w);
  EXPECT_EQ(*w.finish(),
            R"({"state":"idle","uptime_ms":0,"restarts":0,"last_exit":null,"last_error":null,)"
            R"("system_proxy":{"active":false},"log_seq":1})");
  auto stopped = core_->Stop(1s, "App 让停");
  EXPECT_FALSE(stopped.existed);
  EXPECT_FALSE(stopped.exit);
  EXPECT_EQ(ring_->Last(), 1);  // no line written
}

TEST_F(CoreConcurrent, StartWaitsForClashApiThenStopRecordsTheExit) {
  sys_->onLaunch = [](FakeProc& p) {
    p.listening = true;
    p.pending = "hello\r\nworld\n";
  };
  auto r = start(alice_, kClash, params(std::nullopt));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->pid, 1000);
  EXPECT_EQ(r->configSha256, sha256Hex(kClash));
  StatusResult s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::running);
  EXPECT_EQ(s.runId, r->runId);
  EXPECT_EQ(s.pid, 1000);
  EXPECT_EQ(s.ownerUid, 1001);
  EXPECT_TRUE(s.startedAt);
  const auto lines = helperLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sing-box 起了（pid 1000，配置 " + r->configSha256.substr(0, 12) + "）");
  EXPECT_EQ(lines[1], kNoSecretNote);
  EXPECT_TRUE(lines[2].starts_with("sing-box 起好了（Clash API 能连上，")) << lines[2];
  EXPECT_TRUE(waitLine("world"));
  EXPECT_EQ(ring_->Tail(r->runId, 20), (std::vector<std::string>{"hello", "world"}));

  // The run child: arguments, directory and environment exactly.
  auto p = sys_->proc(0);
  const std::string work = joinPath(dir_ + "/helper", "core");
  EXPECT_EQ(p->cmd.path, "/opt/sb/sing-box");
  EXPECT_EQ(p->cmd.args, (std::vector<std::string>{"run", "-c", joinPath(work, "config.json"), "-D",
                                                   work, "--disable-color"}));
  EXPECT_EQ(p->cmd.dir, work);
  EXPECT_EQ(p->cmd.env,
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + work,
                                      "TMPDIR=" + work, "SystemRoot=C:\\Windows", "TEMP=" + work}));
  ASSERT_EQ(sys_->checkCmds.size(), 1u);
  EXPECT_EQ(sys_->checkCmds[0].args[0], "check");
  EXPECT_EQ(sys_->checkCmds[0].env, coreEnv(work));
  EXPECT_EQ(*readFile(joinPath(dir_ + "/helper", "core.pid")), "1000\n");
  EXPECT_EQ(*readFile(joinPath(work, "config.json")), kClash);

  auto stopped = core_->Stop(5s, "App 让停");
  EXPECT_TRUE(stopped.existed);
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, 0);
  EXPECT_TRUE(stopped.exit->byStop);
  EXPECT_EQ(helperLines().back(), khtest::text::kStoppedByApp);
  EXPECT_FALSE(std::filesystem::exists(joinPath(dir_ + "/helper", "core.pid")));
  EXPECT_EQ(sys_->ruleRemovals, 1);  // terminate only: a clean exit needs no more
  s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::idle);
  EXPECT_EQ(s.runId, r->runId);
  EXPECT_EQ(s.ownerUid, 1001);
  EXPECT_EQ(s.pid, 0);
  EXPECT_EQ(s.uptimeMs, 0);
  ASSERT_TRUE(s.lastExit);
  EXPECT_TRUE(s.lastExit->byStop);
}

TEST_F(CoreConcurrent, WaitKinds) {
  struct Case {
    const char* name;
    const char* config;
    std::optional<int64_t> waitMs;
    bool listen;
    std::string lastLine;  // "" when no readiness line is written
  };
  const std::vector<Case> cases = {
      {"wait_ms -5 skips the wait", kClashSecret, -5, false, ""},
      {"no address: whole wait, silent", kPlain, 30, false, ""},
      {"address that never answers", kClash, 30, false, "等了 30 ms，Clash API 还连不上，先回成功"},
      {"tun waits whole, never polls", kTun, 30, true,
       "全局 TUN：等满 30 ms 再回（sing-box 起好以后还要一会儿才通）"},
  };
  for (const auto& c : cases) {
    sys_->onLaunch = [&](FakeProc& p) { p.listening = c.listen; };
    const int dialsBefore = sys_->dials;
    auto r = start(alice_, c.config, params(c.waitMs));
    ASSERT_TRUE(r) << c.name;
    const auto lines = helperLines();
    const std::string started = "sing-box 起了（pid " + std::to_string(r->pid) + "，配置 " +
                                r->configSha256.substr(0, 12) + "）";
    EXPECT_EQ(lines.back(), c.lastLine.empty() ? started : c.lastLine) << c.name;
    if (std::string_view(c.config) == kTun) {
      EXPECT_EQ(sys_->dials, dialsBefore) << c.name;
    }
  }
}

TEST_F(CoreConcurrent, ClashApiWithoutSecretIsNotedInTheRunsLog) {
  const auto notes = [&](std::string_view run) {
    int n = 0;
    for (const auto& l : ring_->After(0, 4000).lines)
      if (l.run == run && l.src == "helper" && l.text == kNoSecretNote) ++n;
    return n;
  };
  auto open = start(alice_, kClash, params(0));
  ASSERT_TRUE(open);
  EXPECT_EQ(notes(open->runId), 1);
  {
    std::lock_guard lock(logMu_);
    EXPECT_EQ(std::count(helperLog_.begin(), helperLog_.end(), kNoSecretNote), 1);
  }
  auto closed = start(alice_, kClashSecret, params(0));
  ASSERT_TRUE(closed);
  EXPECT_EQ(notes(closed->runId), 0);
}

TEST_F(CoreConcurrent, WaitIsClampedToTenSeconds) {
  auto r = start(alice_, kTun, params(20000));
  ASSERT_TRUE(r);
  EXPECT_EQ(helperLines().back(),
            "全局 TUN：等满 10000 ms 再回（sing-box 起好以后还要一会儿才通）");
}

TEST_F(CoreConcurrent, BusyForceAndAdministrator) {
  ASSERT_TRUE(start(alice_, kPlain, params(0)));
  const std::string aliceRun = core_->Snapshot().runId;

  auto busy = start(bob_, kPlain, params(0));
  ASSERT_FALSE(busy);
  EXPECT_EQ(api(busy).code, "busy");
  EXPECT_EQ(api(busy).message,
            "这台电脑上另一个用户（S-1-5-21-1-2-3-1001）正连着；要顶掉他带 force");
  EXPECT_EQ(core_->Snapshot().runId, aliceRun);  // unchanged
  EXPECT_EQ(core_->Snapshot().state, CoreState::running);

  // Same key with another pid is not busy.
  Peer alice2 = alice_;
  alice2.pid = 99;
  ASSERT_TRUE(start(alice2, kPlain, params(0)));
  EXPECT_TRUE(hasLine(khtest::text::kStoppedForNewConfig));

  StartParams forced = params(0);
  forced.force = true;
  ASSERT_TRUE(start(bob_, kPlain, forced));
  EXPECT_EQ(core_->Snapshot().ownerUid, 1002);

  ASSERT_TRUE(start(admin_, kPlain, params(0)));  // never busy
  EXPECT_EQ(core_->Snapshot().ownerUid, 0);
  // An administrator's run is still someone's: bob is refused.
  EXPECT_EQ(api(start(bob_, kPlain, params(0))).code, "busy");

  // A peer without SID is keyed by uid.
  core_->Stop(1s, "App 让停");
  ASSERT_TRUE(start(Peer{7, 1, ""}, kPlain, params(0)));
  EXPECT_EQ(api(start(bob_, kPlain, params(0))).message,
            "这台电脑上另一个用户（uid 7）正连着；要顶掉他带 force");

  // Idle or failed: anyone may start.
  core_->Stop(1s, "App 让停");
  EXPECT_TRUE(start(bob_, kPlain, params(0)));
}

TEST_F(CoreConcurrent, SystemProxyIsUnsupportedAndChangesNothing) {
  ASSERT_TRUE(start(alice_, kPlain, params(0)));
  const auto before = core_->Snapshot();
  StartParams p = params(0);
  p.systemProxy = ProxySpec{"127.0.0.1", 7890, {}};
  auto r = start(alice_, kPlain, p);
  EXPECT_EQ(api(r).code, "unsupported");
  EXPECT_EQ(api(r).message, khtest::text::kProxyUnsupported);
  const auto after = core_->Snapshot();
  EXPECT_EQ(after.runId, before.runId);
  EXPECT_EQ(after.pid, before.pid);
  EXPECT_EQ(after.state, CoreState::running);
}

TEST_F(CoreConcurrent, CheckFailureStopsThePreviousRunAndKeepsItsId) {
  ASSERT_TRUE(start(alice_, kPlain, params(0)));
  const auto before = core_->Snapshot();

  struct Case {
    std::string output;
    std::string error;
    std::string want;
  };
  const std::string big(5000, 'e');
  const std::vector<Case> cases = {
      {"  FATAL[0000] bad\n", "exit status 1", "FATAL[0000] bad"},
      {"", "exit status 1", "exit status 1"},
      {big + "TAIL\n", "exit status 1", big.substr(0, 1996) + "TAIL"},
  };
  for (const auto& c : cases) {
    sys_->checkResult = {c.output, Error(c.error)};
    auto r = start(alice_, kPlain, params(0));
    EXPECT_EQ(api(r).code, "config_invalid");
    EXPECT_EQ(api(r).message, c.want);
    EXPECT_TRUE(api(r).lines.empty());
    EXPECT_EQ(api(r).message.size(), std::min<size_t>(c.want.size(), 2000));
  }
  const auto s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::idle);
  EXPECT_EQ(s.runId, before.runId);
  EXPECT_EQ(s.configSha256, before.configSha256);
  EXPECT_TRUE(hasLine(khtest::text::kStoppedForNewConfig));
}

TEST_F(CoreConcurrent, LaunchFailureAndUnwritableWorkDir) {
  sys_->failLaunch = "exec: no such file";
  auto r = start(alice_, kPlain, params(0));
  EXPECT_EQ(api(r).code, "start_failed");
  EXPECT_EQ(api(r).message, "sing-box 起不来：exec: no such file");
  auto s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::failed);
  EXPECT_EQ(s.lastError, "sing-box 起不来：exec: no such file");

  // A state directory below a plain file cannot be created.
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/file") << "x";
  Core blocked("/sb", dir_ + "/file/helper", ring_, nullptr, nullptr, sys_);
  auto w = blocked.Start(alice_, tree(kPlain), kPlain, {}, params(0));
  EXPECT_EQ(api(w).code, "internal");
  EXPECT_TRUE(api(w).message.starts_with("写配置失败：")) << api(w).message;
  EXPECT_EQ(blocked.Snapshot().state, CoreState::idle);
}

TEST_F(CoreConcurrent, WorkDirIsRecreatedWithFilesBeforeConfig) {
  FileMap files = {{"rules/geo.srs", "GEO"}, {"a.txt", "A"}};
  ASSERT_TRUE(core_->Start(alice_, tree(kPlain), kPlain, files, params(0)));
  const std::string work = joinPath(dir_ + "/helper", "core");
  EXPECT_EQ(*readFile(work + "/rules/geo.srs"), "GEO");
  std::ofstream(work + "/stray") << "old";
  ASSERT_TRUE(core_->Start(alice_, tree(kPlain), kPlain, {}, params(0)));
  EXPECT_FALSE(std::filesystem::exists(work + "/stray"));
  EXPECT_FALSE(std::filesystem::exists(work + "/rules"));
  EXPECT_EQ(*readFile(joinPath(work, "config.json")), kPlain);
}

TEST_F(CoreConcurrent, ChildDyingDuringTheWaitFailsTheStart) {
  sys_->onLaunch = [](FakeProc& p) {
    std::string out;
    for (int i = 0; i < 25; ++i) out += "line " + std::to_string(i) + "\n";
    p.pending = out;
    p.writersClosed = true;
    p.exitCode = 3;
  };
  auto r = start(alice_, kClash, params(5000));
  EXPECT_EQ(api(r).code, "start_failed");
  EXPECT_EQ(api(r).message, "sing-box 起来就退出了（code 3）");
  ASSERT_EQ(api(r).lines.size(), 20u);
  EXPECT_EQ(api(r).lines.front(), "line 5");
  EXPECT_EQ(api(r).lines.back(), "line 24");
  auto s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::failed);
  EXPECT_EQ(s.lastError, "sing-box 起来就退出了（code 3）");
  // The exit waiter's late decision does nothing but clean up.
  EXPECT_TRUE(waitLine("sing-box 起来就退出了（code 3）"));
  EXPECT_EQ(sys_->launches(), 1u);
  EXPECT_EQ(core_->Snapshot().state, CoreState::failed);
}

TEST_F(CoreConcurrent, RestartDelaysThenGivesUp) {
  // The product's delays, passed on the Core's clock rather than waited out.
  CoreTimings t = fastTimings();
  t.restartUnit = CoreTimings{}.restartUnit;
  makeCore(t);
  RestartPolicy pol;
  pol.minUptimeMs = 1;
  ASSERT_TRUE(start(alice_, kPlain, params(0, pol)));
  const int delays[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) {
    auto p = sys_->proc(static_cast<size_t>(i));
    ASSERT_TRUE(p);
    clock_->advance(2ms);  // an uptime above 1 ms
    p->exit(1);
    EXPECT_TRUE(waitLine(
        fmt::format("sing-box 退出了（code 1），{} 秒后重起（第 {} 次）", delays[i], i + 1)));
    clock_->advance(std::chrono::seconds(delays[i]));
    auto next = sys_->proc(static_cast<size_t>(i + 1));
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitLine(fmt::format("sing-box 重起了（pid {}）", next->pid)));
    ASSERT_TRUE(waitState(CoreState::running));
    EXPECT_EQ(core_->Snapshot().restarts, i + 1);
  }
  clock_->advance(2ms);
  sys_->proc(5)->exit(1);
  ASSERT_TRUE(waitState(CoreState::failed));
  EXPECT_EQ(core_->Snapshot().lastError,
            "sing-box 退出了（code 1），300 秒内已经重起 5 次，不再重起");
  EXPECT_TRUE(hasLine("sing-box 退出了（code 1），300 秒内已经重起 5 次，不再重起"));
  EXPECT_EQ(sys_->launches(), 6u);
  // Unclean exits remove the firewall rule; the run keeps its id.
  EXPECT_GE(sys_->ruleRemovals, 6);
}

TEST_F(CoreConcurrent, ExitPolicyTable) {
  struct Case {
    const char* name;
    RestartPolicy policy;
    uint32_t code;
    CoreState state;
    std::string lastError;  // a prefix
  };
  const std::vector<Case> cases = {
      {"minimum uptime first", {true, 5, 300, 600000}, 1, CoreState::failed, "sing-box 起来 "},
      {"disabled", {false, 5, 300, 1}, 1, CoreState::failed, "sing-box 退出了（code 1）"},
      {"clean exit restarts too", {true, 5, 300, 1}, 0, CoreState::running, ""},
      {"unsigned code",
       {false, 5, 300, 1},
       0xFFFFFFFFu,
       CoreState::failed,
       "sing-box 退出了（code 4294967295）"},
  };
  size_t launched = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(start(alice_, kPlain, params(0, c.policy))) << c.name;
    auto p = sys_->proc(launched++);
    clock_->advance(2ms);
    const int rulesBefore = sys_->ruleRemovals;
    p->exit(c.code);
    if (c.state == CoreState::running) {
      ASSERT_TRUE(sys_->proc(launched++)) << c.name;
      EXPECT_TRUE(waitState(CoreState::running)) << c.name;
      EXPECT_EQ(sys_->ruleRemovals, rulesBefore) << c.name;  // exit code 0: no clean-up
      continue;
    }
    ASSERT_TRUE(waitState(c.state)) << c.name;
    auto s = core_->Snapshot();
    EXPECT_TRUE(s.lastError.starts_with(c.lastError)) << c.name << ": " << s.lastError;
    ASSERT_TRUE(s.lastExit);
    EXPECT_EQ(s.lastExit->code, static_cast<int64_t>(c.code)) << c.name;
    EXPECT_FALSE(s.lastExit->byStop);
    if (std::string_view(c.name) == "minimum uptime first") {
      EXPECT_TRUE(s.lastError.ends_with("毫秒就退出了（code 1）")) << s.lastError;
      EXPECT_TRUE(waitLine(s.lastError + "，不重起"));
    }
  }
}

TEST_F(CoreConcurrent, RestartWindowForgetsOldRestarts) {
  RestartPolicy pol{true, 1, 1, 1};
  ASSERT_TRUE(start(alice_, kPlain, params(0, pol)));
  clock_->advance(2ms);
  sys_->proc(0)->exit(1);
  ASSERT_TRUE(sys_->proc(1));
  ASSERT_TRUE(waitState(CoreState::running));
  // Past the one-second window the first restart no longer counts.
  clock_->advance(1100ms);
  sys_->proc(1)->exit(1);
  EXPECT_TRUE(sys_->proc(2));
  ASSERT_TRUE(waitState(CoreState::running));
  EXPECT_EQ(core_->Snapshot().restarts, 2);
  // Inside the window: max 1 reached.
  clock_->advance(2ms);
  sys_->proc(2)->exit(1);
  ASSERT_TRUE(waitState(CoreState::failed));
  EXPECT_EQ(core_->Snapshot().lastError,
            "sing-box 退出了（code 1），1 秒内已经重起 1 次，不再重起");
}

TEST_F(CoreConcurrent, StopDuringRestartingCancelsTheTimer) {
  CoreTimings t = fastTimings();
  t.restartUnit = 3600s;
  makeCore(t);
  RestartPolicy pol;
  pol.minUptimeMs = 1;
  ASSERT_TRUE(start(alice_, kPlain, params(0, pol)));
  clock_->advance(2ms);
  sys_->proc(0)->exit(1);
  ASSERT_TRUE(waitState(CoreState::restarting));
  auto st = core_->Snapshot();
  EXPECT_EQ(st.pid, 0);
  auto stopped = core_->Stop(1s, "App 让停");
  EXPECT_FALSE(stopped.existed);
  EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
  EXPECT_EQ(sys_->launches(), 1u);
  // The destructor does not wait an hour for the cancelled timer.
}

TEST_F(CoreConcurrent, ChildIgnoringTheBreakIsKilledAfterTheGrace) {
  sys_->onLaunch = [](FakeProc& p) { p.ignoreInterrupt = true; };
  ASSERT_TRUE(start(alice_, kPlain, params(0)));
  const int rulesBefore = sys_->ruleRemovals;
  auto stopped = core_->Stop(50ms, "App 让停");
  EXPECT_TRUE(stopped.existed);
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, 1);
  EXPECT_TRUE(stopped.exit->byStop);
  auto lines = helperLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "sing-box 50 毫秒内没停，强制结束（App 让停）");
  EXPECT_EQ(lines.back(), khtest::text::kStoppedByApp);
  EXPECT_EQ(sys_->ruleRemovals, rulesBefore + 2);  // terminate and the unclean stop
  EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
}

TEST_F(CoreConcurrent, ExitIsHandledAfterTheDrainWhenAGrandchildHoldsThePipe) {
  sys_->onLaunch = [](FakeProc& p) { p.holdPipe = true; };
  ASSERT_TRUE(start(alice_, kPlain, params(0)));
  auto p = sys_->proc(0);
  p->emit("before exit\n");
  ASSERT_TRUE(waitLine("before exit"));
  auto stopped = core_->Stop(5s, "App 让停");
  ASSERT_TRUE(stopped.exit);  // recorded although the pipe never closed
  EXPECT_TRUE(p->readerWasClosed());
  EXPECT_EQ(stopped.exit->code, 0);
}

TEST_F(CoreConcurrent, OwnerWatchStopsTheRunWhenTheAppEnds) {
  sys_->alive.insert(4242);
  Peer app = alice_;
  app.pid = 4242;
  StartParams p = params(0);
  p.stopWithOwner = true;
  auto r = start(app, kPlain, p);
  ASSERT_TRUE(r);
  {
    std::lock_guard l(sys_->mu_);
    sys_->alive.erase(4242);
  }
  ASSERT_TRUE(waitLine("sing-box 停了（App 没了）"));
  EXPECT_TRUE(hasLine("起这次连接的 App（pid 4242）没了，停掉"));
  EXPECT_TRUE(waitState(CoreState::idle));  // set just after the line
}

// A caller held by the platform is watched through what holds it, never by
// its pid, which another process may have taken.
TEST_F(CoreConcurrent, OwnerWatchAsksTheHeldProcess) {
  struct Held final : PeerProcess {
    std::atomic<bool> up{true};
    bool alive() override { return up; }
  };
  auto held = std::make_shared<Held>();
  sys_->alive.insert(4242);  // the pid lives on in another process
  Peer app = alice_;
  app.pid = 4242;
  app.process = held;
  StartParams p = params(0);
  p.stopWithOwner = true;
  ASSERT_TRUE(start(app, kPlain, p));
  held->up = false;
  ASSERT_TRUE(waitLine("sing-box 停了（App 没了）"));
  EXPECT_TRUE(hasLine("起这次连接的 App（pid 4242）没了，停掉"));
}

TEST_F(CoreConcurrent, OwnerWatchEndsWithItsRun) {
  sys_->alive.insert(4242);
  Peer app = alice_;
  app.pid = 4242;
  StartParams p = params(0);
  p.stopWithOwner = true;
  ASSERT_TRUE(start(app, kPlain, p));
  // A second start from the same App without the watch: the old watch ends
  // and the App's death no longer stops anything.
  ASSERT_TRUE(start(app, kPlain, params(0)));
  const std::string run = core_->Snapshot().runId;
  {
    std::lock_guard l(sys_->mu_);
    sys_->alive.erase(4242);
  }
  // The old watch's next tick ends it, leaving the running child's reader
  // and exit waiter.
  clock_->advance(fastTimings().ownerPoll);
  EXPECT_TRUE(waitTasks(2));
  EXPECT_EQ(core_->Snapshot().state, CoreState::running);
  EXPECT_EQ(core_->Snapshot().runId, run);
  EXPECT_FALSE(hasLine("起这次连接的 App（pid 4242）没了，停掉"));
}

TEST_F(CoreConcurrent, StatusIsAnsweredWhileAStartWaits) {
  std::atomic<bool> done{false};
  std::thread starter([&] {
    auto r = start(alice_, kClash, params(3000));  // never listens: waits 3 s
    EXPECT_FALSE(r);
    done = true;
  });
  ASSERT_TRUE(waitState(CoreState::running));
  for (int i = 0; i < 50; ++i) {
    (void)core_->Snapshot();
    (void)core_->StateAndRun();
  }
  EXPECT_FALSE(done);  // status came back while Start still held the op lock
  sys_->proc(0)->exit(2);
  starter.join();
  EXPECT_EQ(core_->Snapshot().state, CoreState::failed);
}

TEST_F(CoreConcurrent, StartStopHammer) {
  RestartPolicy pol;
  pol.minUptimeMs = 1;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)core_->Snapshot();
      (void)core_->StateAndRun();
    }
  });
  std::thread killer([&] {
    size_t i = 0;
    while (!stop) {
      if (sys_->launches() > i) {
        if (auto p = sys_->byPid(1000 + static_cast<int>(i))) p->exit(1);
        ++i;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    (void)start(i % 2 ? alice_ : admin_, kPlain, params(0, pol));
    if (i % 3 == 0) core_->Stop(1s, "App 让停");
  }
  stop = true;
  reader.join();
  killer.join();
  core_->Stop(1s, "App 让停");
  EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
}

// ---- Stale clean-up ----

class CoreConcurrentStale : public CoreConcurrent {
 protected:
  void writeState(std::optional<std::string> pid, std::optional<std::string> config) {
    const std::string state = dir_ + "/helper";
    std::filesystem::create_directories(joinPath(state, "core"));
    if (pid) std::ofstream(joinPath(state, "core.pid"), std::ios::binary) << *pid;
    if (config) std::ofstream(joinPath(joinPath(state, "core"), "config.json")) << *config;
  }
};

TEST_F(CoreConcurrentStale, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> pid;
    std::optional<std::string> config;
    int rules;
  };
  const std::vector<Case> cases = {
      {"no pid file: nothing, whatever config.json holds", std::nullopt, kPlain, 0},
      {"not a number, config decodes", "abc", kPlain, 1},
      {"not a number, config broken", "abc", "{", 0},
      {"pid 1", "1\n", std::nullopt, 0},
      {"pid 0", "0", std::nullopt, 0},
      {"another program", " 777\r\n", std::nullopt, 0},
  };
  sys_->alive.insert(777);
  sys_->alive.insert(1);
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    writeState(c.pid, c.config);
    const int before = sys_->ruleRemovals;
    core_->cleanupStale();
    EXPECT_EQ(sys_->ruleRemovals - before, c.rules) << c.name;
    EXPECT_FALSE(std::filesystem::exists(joinPath(dir_ + "/helper", "core.pid"))) << c.name;
    EXPECT_TRUE(sys_->interrupted.empty()) << c.name;
    EXPECT_TRUE(sys_->killed.empty()) << c.name;
  }
}

TEST_F(CoreConcurrentStale, LeftOverSingBoxIsStoppedOrKilled) {
  for (bool ignores : {false, true}) {
    // A stand-in launched by "an earlier helper".
    sys_->onLaunch = [&](FakeProc& p) { p.ignoreInterrupt = ignores; };
    auto child = sys_->launch(ChildCommand{});
    ASSERT_TRUE(child);
    const int pid = (*child)->pid();
    {
      std::lock_guard l(sys_->mu_);
      sys_->singBoxPids.insert(pid);
      sys_->interrupted.clear();
      sys_->killed.clear();
    }
    std::filesystem::remove_all(dir_);
    writeState(std::to_string(pid) + "\n", kPlain);
    {
      std::lock_guard l(logMu_);
      helperLog_.clear();
    }
    core_->cleanupStale();
    EXPECT_EQ(sys_->interrupted, std::vector<int>{pid});
    EXPECT_EQ(sys_->killed, ignores ? std::vector<int>{pid} : std::vector<int>{});
    EXPECT_TRUE((*child)->wait());
    std::lock_guard l(logMu_);
    ASSERT_FALSE(helperLog_.empty());
    EXPECT_EQ(helperLog_[0], "上次的 sing-box（pid " + std::to_string(pid) + "）还在跑，停掉");
    EXPECT_EQ(ring_->Last(), 0);  // helper log only
  }
}

#ifndef _WIN32
// What the clean-up reads, config.json in the child's own work directory
// and core.pid beside it, replaced by a FIFO, a link or second name of a
// file outside that holds what the service would act on, or a directory:
// neither is waited on or believed. With the pid file refused nothing is
// done and it stays; with config.json refused the earlier run's network
// clean-up is not made on its word.
TEST_F(CoreConcurrentStale, PlantedEntriesAreNeitherWaitedOnNorBelieved) {
  const std::string state = dir_ + "/helper";
  const std::string outside = dir_ + "/outside";
  sys_->alive.insert(777);
  for (const char* file : {"core/config.json", "core.pid"}) {
    const bool pid = std::string_view(file) == "core.pid";
    for (khtest::Planted k : khtest::kAllPlanted) {
      SCOPED_TRACE(std::string(file) + ", " + khtest::plantedName(k));
      std::filesystem::remove_all(dir_);
      writeState(pid ? std::nullopt : std::optional<std::string>("777\n"),
                 pid ? std::optional<std::string>(kPlain) : std::nullopt);
      std::filesystem::create_directories(outside);
      const std::string target = outside + "/target";
      const std::string content = pid ? "777\n" : kPlain;
      std::ofstream(target, std::ios::binary) << content;
      const std::string path = joinPath(state, file);
      ASSERT_EQ(khtest::plant(k, path, target), 0);
      const int before = sys_->ruleRemovals;
      {
        khtest::HangGuard guard({path});
        core_->cleanupStale();
      }
      EXPECT_EQ(sys_->ruleRemovals - before, 0);
      EXPECT_TRUE(sys_->interrupted.empty());
      if (pid) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
      }
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
  }
}
#endif

}  // namespace
}  // namespace kh
