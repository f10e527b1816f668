// The Core driven as the service drives it, with the stand-in sing-box as a
// real child process. Wine never delivers CTRL_BREAK, so the polite stop
// goes through the stand-in's stop event (the interrupter seam); the
// grace-then-kill path runs for real.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h: these need its types.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/core_windows.h"
#include "core_fixture.h"
#include "texts.h"
#include "winsys/firewall.h"
#include "winsys_fixture.h"

namespace kh {
namespace {

using khtest::freePort;

using namespace std::chrono_literals;
using khtest::breakWhenReady;
using khtest::fakeBreak;
using khtest::fakeNetsh;
using khtest::fakeSingbox;
using khtest::TempDir;

struct Cfg {
  std::string fake = "{}";
  bool clash = true;
  bool tun = false;
  std::string text(int port) const {
    std::string s = R"({"log":{"level":"info"})";
    if (tun) s += R"(,"inbounds":[{"type":"tun","tag":"tun-in"}])";
    if (clash)
      s += R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
           std::to_string(port) + "\"}}";
    s += R"(,"fake":)" + fake + "}";
    return s;
  }
};

class CoreWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = std::make_shared<LogRing>(4000);
    makeCore();
  }
  void TearDown() override { core_.reset(); }
  // The product's timings but for a short restart delay.
  static CoreTimings timings() {
    CoreTimings t;
    t.restartUnit = 50ms;
    return t;
  }
  void makeCore(std::shared_ptr<CoreSystem> sys = nullptr, CoreTimings t = timings()) {
    core_.reset();
    if (!sys) sys = windowsCoreSystem({breakWhenReady, fakeSingbox(), fakeNetsh()});
    core_ = std::make_unique<Core>(
        fakeSingbox(), dir_ / "helper", ring_, nullptr,
        [this](std::string_view l) {
          std::lock_guard lock(logMu_);
          helperLog_.emplace_back(l);
        },
        sys, t);
  }

  Result<StartResult> start(const Cfg& c, StartParams p = {}, Peer peer = {1001, 0, "S-1-5-21-9"}) {
    const std::string text = c.text(port_);
    auto tree = decodeConfigTree(text);
    EXPECT_TRUE(tree);
    p.config.text = text;
    return core_->Start(peer, *tree, text, {}, p);
  }
  static StartParams params(std::optional<int64_t> waitMs, RestartPolicy pol = {}) {
    StartParams p;
    p.waitMs = waitMs;
    p.restart = pol;
    return p;
  }
  static const apiError& api(const Result<StartResult>& r) { return khtest::startError(r); }
  std::vector<std::string> helperLines() { return khtest::helperLines(*ring_); }
  bool hasLine(std::string_view text) { return khtest::hasHelperLine(*ring_, text); }
  bool hasHelperLog(std::string_view text) {
    std::lock_guard lock(logMu_);
    for (const auto& l : helperLog_)
      if (l == text) return true;
    return false;
  }
  bool waitLine(const std::regex& re, std::chrono::milliseconds limit = 20s) {
    return khtest::waitRingLine(
        *ring_, [&](const std::string& l) { return std::regex_match(l, re); }, limit);
  }
  bool waitLine(std::string_view text, std::chrono::milliseconds limit = 20s) {
    return khtest::waitRingLine(
        *ring_, [&](const std::string& l) { return l == text; }, limit);
  }
  bool waitState(CoreState state, std::chrono::milliseconds limit = 20s) {
    return khtest::waitCoreState(*core_, state, limit);
  }

  TempDir dir_{"core"};
  int port_ = freePort();
  std::shared_ptr<LogRing> ring_;
  std::unique_ptr<Core> core_;
  std::mutex logMu_;
  std::vector<std::string> helperLog_;
};

TEST_F(CoreWin, StartIsRunningOnceTheClashApiAnswers) {
  const auto t0 = Clock::now();
  auto r = start({R"({"listen_delay_ms":300})"}, params(std::nullopt));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(took, 300ms);
  const std::regex ready("sing-box 起好了（Clash API 能连上，([0-9]+) ms）");
  std::smatch m;
  const std::string last = helperLines().back();
  ASSERT_TRUE(std::regex_match(last, m, ready)) << last;
  // Counted from the wait's start, after the launch; the stand-in counts its
  // 300 ms from its own start, which a loaded machine may put a poll earlier.
  EXPECT_GE(std::stoi(m[1]), 250);
  auto s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::running);
  EXPECT_EQ(s.pid, r->pid);
  EXPECT_TRUE(winsys::ProcessAlive(static_cast<int>(r->pid)));
  EXPECT_EQ(khtest::readFile(dir_ / "helper\\core.pid"), std::to_string(r->pid) + "\n");
  EXPECT_EQ(khtest::readFile(dir_ / "helper\\core\\config.json"),
            Cfg{R"({"listen_delay_ms":300})"}.text(port_));
  // The child's output is in the ring under the run id.
  EXPECT_TRUE(waitLine(std::regex(".* INFO sing-box started .*")));

  auto stopped = core_->Stop(5s, "App 让停");
  ASSERT_TRUE(stopped.existed);
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, 0);
  EXPECT_TRUE(stopped.exit->byStop);
  EXPECT_EQ(helperLines().back(), khtest::text::kStoppedByApp);
  EXPECT_FALSE(khtest::exists(dir_ / "helper\\core.pid"));
  EXPECT_FALSE(winsys::ProcessAlive(static_cast<int>(r->pid)));
}

TEST_F(CoreWin, TunConfigurationWaitsTheWholeTime) {
  Cfg c;
  c.tun = true;
  const auto t0 = Clock::now();
  ASSERT_TRUE(start(c, params(600)));
  EXPECT_GE(Clock::now() - t0, 600ms);
  EXPECT_EQ(helperLines().back(), "全局 TUN：等满 600 ms 再回（sing-box 起好以后还要一会儿才通）");
}

TEST_F(CoreWin, ChildDyingDuringTheWaitFailsWithItsLastLines) {
  auto r = start(
      {R"({"listen_delay_ms":5000,"exit_after_ms":200,"exit_code":3,"output":"boom 1\nboom 2\n"})"},
      params(5000));
  EXPECT_EQ(api(r).code, "start_failed");
  EXPECT_EQ(api(r).message, "sing-box 起来就退出了（code 3）");
  const auto& lines = api(r).lines;
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "boom 1");
  EXPECT_EQ(lines[1], "boom 2");
  EXPECT_NE(lines.back().find("fake: exiting with code 3"), std::string::npos) << lines.back();
  EXPECT_EQ(core_->Snapshot().state, CoreState::failed);
}

TEST_F(CoreWin, CheckFailureStopsThePreviousRunAndStaysIdle) {
  auto first = start({}, params(0));
  ASSERT_TRUE(first);
  auto r = start({R"({"check_fail":"decode config: bad"})"}, params(0));
  EXPECT_EQ(api(r).code, "config_invalid");
  EXPECT_EQ(api(r).message, "FATAL[0000] decode config: bad");
  auto s = core_->Snapshot();
  EXPECT_EQ(s.state, CoreState::idle);
  EXPECT_EQ(s.runId, first->runId);
  EXPECT_EQ(s.configSha256, first->configSha256);
  EXPECT_FALSE(winsys::ProcessAlive(static_cast<int>(first->pid)));
  EXPECT_TRUE(hasLine(khtest::text::kStoppedForNewConfig));

  // Exit code 1 without output: the exit's own text.
  r = start({R"({"check_exit_code":1})"}, params(0));
  EXPECT_EQ(api(r).code, "config_invalid");
  EXPECT_FALSE(api(r).message.empty());
}

// This process's committed private memory in MiB, from its address space
// (Wine's process counters do not follow the heap).
double privateMiB() {
  double bytes = 0;
  MEMORY_BASIC_INFORMATION mbi;
  for (const char* p = nullptr;
       VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.RegionSize > 0;
       p = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
      bytes += static_cast<double>(mbi.RegionSize);
  }
  return bytes / (1 << 20);
}

// The highest privateMiB() seen while it lives, sampled every 10 ms.
class PeakSampler {
 public:
  PeakSampler()
      : t_([this] {
          while (!done_) {
            peak_ = std::max(peak_.load(), privateMiB());
            Sleep(10);
          }
        }) {}
  ~PeakSampler() { stop(); }
  double stop() {
    done_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread t_;
};

// A check that floods its output: only the output's end is kept, so the
// service's memory stays bounded, and the message is still its last 2000
// bytes.
TEST_F(CoreWin, FloodingCheckKeepsOnlyTheEndOfItsOutput) {
  std::string block;
  for (int i = 0; i < 256; ++i) block += "0123456789abcdef";  // 4 KiB
  const int repeat = 51200;                                   // 200 MiB in all
  const double before = privateMiB();
  PeakSampler sampler;
  auto r = start({R"({"check_output":")" + block + R"(","check_output_repeat":)" +
                  std::to_string(repeat) + R"(,"check_exit_code":1})"},
                 params(0));
  const double grownMiB = sampler.stop() - before;
  EXPECT_EQ(api(r).code, "config_invalid");
  const std::string twice = block + block;
  EXPECT_EQ(api(r).message, twice.substr(twice.size() - 2000));
  std::printf("check output 200 MiB: peak private memory grew by %.1f MiB\n", grownMiB);
  EXPECT_LT(grownMiB, 32.0);
}

// A child line of 100 MiB without a line feed becomes one ring line of its
// first 4096 bytes, the next line comes whole, and the capture holds no more
// than a buffer of it at a time.
TEST_F(CoreWin, HugeChildLineIsCutAndTheNextComesWhole) {
  const double before = privateMiB();
  PeakSampler sampler;
  auto r = start({R"({"long_line":104857600,"flood_lines":1})"}, params(0));
  ASSERT_TRUE(r);
  ASSERT_TRUE(waitLine(std::regex(".* DEBUG flood line 0"), 60s));
  const double grownMiB = sampler.stop() - before;
  const auto tail = ring_->Tail(r->runId, 4000);
  const auto at = std::find(tail.begin(), tail.end(), std::string(4096, 'x'));
  ASSERT_NE(at, tail.end());
  ASSERT_NE(at + 1, tail.end());
  EXPECT_EQ(at[1], "+0000 2025-01-01 00:00:00 DEBUG flood line 0");
  std::printf("a 100 MiB child line: peak private memory grew by %.1f MiB\n", grownMiB);
  EXPECT_LT(grownMiB, 32.0);
}

TEST_F(CoreWin, RestartsWithDelaysThenGivesUp) {
  RestartPolicy pol{true, 2, 300, 100};
  auto r = start({R"({"exit_after_ms":300,"exit_code":1})"}, params(0, pol));
  ASSERT_TRUE(r);
  EXPECT_TRUE(waitLine("sing-box 退出了（code 1），1 秒后重起（第 1 次）"));
  EXPECT_TRUE(waitLine(std::regex("sing-box 重起了（pid [0-9]+）")));
  EXPECT_TRUE(waitLine("sing-box 退出了（code 1），2 秒后重起（第 2 次）"));
  ASSERT_TRUE(waitState(CoreState::failed));
  auto s = core_->Snapshot();
  EXPECT_EQ(s.lastError, "sing-box 退出了（code 1），300 秒内已经重起 2 次，不再重起");
  EXPECT_EQ(s.restarts, 2);
  EXPECT_EQ(s.runId, r->runId);
  ASSERT_TRUE(s.lastExit);
  EXPECT_FALSE(s.lastExit->byStop);
  // Unclean exits removed the rule through netsh (the stand-in says none).
  EXPECT_FALSE(khtest::exists(dir_ / "helper\\core.pid"));
}

// An unclean exit removes the sing-tun rule of the installed sing-box and
// says so only when a rule was deleted or netsh failed.
TEST_F(CoreWin, UncleanExitRemovesTheFirewallRule) {
  const std::string name = winsys::SingTunRuleName(fakeSingbox());
  struct Case {
    bool listed;
    std::string netsh;
    std::string wantPrefix;  // empty: no firewall line at all
  } cases[] = {
      {true, fakeNetsh(), "删了防火墙规则「" + name + "」"},
      {false, fakeNetsh(), ""},
      {true, "C:\\no\\such\\netsh.exe", "删防火墙规则「" + name + "」失败："},
  };
  for (const auto& c : cases) {
    khtest::FakeNetsh fake;
    khtest::writeFile(fake.rules, c.listed ? name + "\n" : "");
    {
      std::lock_guard lock(logMu_);
      helperLog_.clear();
    }
    makeCore(windowsCoreSystem({breakWhenReady, fakeSingbox(), c.netsh}));
    ASSERT_TRUE(start({R"({"exit_after_ms":100,"exit_code":1})"},
                      params(0, RestartPolicy{false, 5, 300, 1})));
    ASSERT_TRUE(waitState(CoreState::failed)) << c.netsh;
    core_.reset();  // joins the exit handling
    std::vector<std::string> lines;
    {
      std::lock_guard lock(logMu_);
      for (const auto& l : helperLog_)
        if (l.find("防火墙规则") != std::string::npos) lines.push_back(l);
    }
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.wantPrefix;
      EXPECT_EQ(lines[0].rfind(c.wantPrefix, 0), 0u) << lines[0];
    }
    if (c.listed && c.netsh == fakeNetsh()) {
      EXPECT_EQ(khtest::readFile(fake.rules).find(name), std::string::npos);
    }
  }
}

TEST_F(CoreWin, MinimumUptimeAndUnsignedCodes) {
  struct Case {
    const char* fake;
    RestartPolicy pol;
    std::regex lastError;
  };
  const std::vector<Case> cases = {
      {R"({"exit_after_ms":100,"exit_code":1})",
       {true, 5, 300, 60000},
       std::regex("sing-box 起来 [0-9]+ 毫秒就退出了（code 1）")},
      {R"({"exit_after_ms":100,"exit_code":4294967295})",
       {false, 5, 300, 1},
       std::regex("sing-box 退出了（code 4294967295）")},
      {R"({"exit_after_ms":100,"exit_code":3221225477})",
       {false, 5, 300, 1},
       std::regex("sing-box 退出了（code 3221225477）")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start({c.fake}, params(0, c.pol)));
    ASSERT_TRUE(waitState(CoreState::failed));
    auto s = core_->Snapshot();
    EXPECT_TRUE(std::regex_match(s.lastError, c.lastError)) << s.lastError;
    ASSERT_TRUE(s.lastExit);
    EXPECT_GT(s.lastExit->code, 0);
  }
}

TEST_F(CoreWin, StopDuringRestartingCancelsTheRelaunch) {
  CoreTimings t = timings();
  t.restartUnit = 3600s;
  makeCore(nullptr, t);
  RestartPolicy pol{true, 5, 300, 1};
  ASSERT_TRUE(start({R"({"exit_after_ms":100,"exit_code":1})"}, params(0, pol)));
  ASSERT_TRUE(waitState(CoreState::restarting));
  auto stopped = core_->Stop(1s, "App 让停");
  EXPECT_FALSE(stopped.existed);
  EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
  EXPECT_FALSE(hasLine("sing-box 重起了"));
}

TEST_F(CoreWin, ChildIgnoringTheBreakIsKilledAfterTheGrace) {
  auto r = start({R"({"ignore_break":true})"}, params(std::nullopt));
  ASSERT_TRUE(r);
  auto stopped = core_->Stop(300ms, "App 让停");
  ASSERT_TRUE(stopped.exit);
  EXPECT_EQ(stopped.exit->code, 1);
  auto lines = helperLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "sing-box 300 毫秒内没停，强制结束（App 让停）");
  EXPECT_EQ(lines.back(), khtest::text::kStoppedByApp);
  EXPECT_FALSE(winsys::ProcessAlive(static_cast<int>(r->pid)));
}

TEST_F(CoreWin, GrandchildHoldingThePipeDelaysTheExitBy700ms) {
  RestartPolicy pol{false, 5, 300, 1};
  auto r = start({R"({"spawn_grandchild":true,"grandchild_ms":8000,"exit_after_ms":300})"},
                 params(0, pol));
  ASSERT_TRUE(r);
  // The child's exit ends the run once the drain wait is over.
  const auto t0 = Clock::now();
  ASSERT_TRUE(waitState(CoreState::failed));
  const auto handled = Clock::now() - t0;
  EXPECT_GE(handled, 700ms);
  EXPECT_LT(handled, 7s);  // long before the grandchild lets go
  // Kill the grandchild the stand-in reported.
  for (const auto& l : ring_->After(0, 4000).lines) {
    std::smatch m;
    if (std::regex_match(l.text, m, std::regex("grandchild pid ([0-9]+)")))
      (void)winsys::KillProcess(std::stoi(m[1]), 1);
  }
}

TEST_F(CoreWin, RunChildSeesOnlyItsOwnEnvironment) {
  SetEnvironmentVariableW(L"KH_CORE_SECRET", L"x");
  auto r = start({R"({"print_env":true,"print_cwd":true})"}, params(std::nullopt));
  SetEnvironmentVariableW(L"KH_CORE_SECRET", nullptr);
  ASSERT_TRUE(r);
  ASSERT_TRUE(waitLine(std::regex(".*sing-box started.*")));
  std::vector<std::string> env;
  std::string cwd;
  for (const auto& t : ring_->Tail(r->runId, 4000)) {
    if (t.starts_with("ENV ")) env.push_back(t.substr(4));
    if (t.starts_with("CWD ")) cwd = t.substr(4);
  }
  const std::string work = dir_ / "helper\\core";
  EXPECT_TRUE(SamePath(cwd, work)) << cwd;
  auto has = [&](const std::string& e) {
    return std::find(env.begin(), env.end(), e) != env.end();
  };
  EXPECT_TRUE(has("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
  EXPECT_TRUE(has("HOME=" + work));
  EXPECT_TRUE(has("TMPDIR=" + work));
  EXPECT_TRUE(has("TEMP=" + work));
  EXPECT_TRUE(has("TMP=" + work));
  for (const auto& e : env) {
    EXPECT_EQ(e.find("KH_CORE_SECRET"), std::string::npos);
    EXPECT_EQ(e.find("KH_TOOLS"), std::string::npos);
  }
  core_->Stop(5s, "App 让停");
}

TEST_F(CoreWin, UnlaunchableSingBoxIsStartFailed) {
  // The check passes; the run command's program is missing.
  class MissingRun final : public CoreSystem {
   public:
    explicit MissingRun(std::shared_ptr<CoreSystem> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) override {
      ChildCommand c = cmd;
      c.path += ".missing.exe";
      return s_->launch(c);
    }
    CheckOutcome runCheck(const ChildCommand& c, std::chrono::milliseconds l) override {
      return s_->runCheck(c, l);
    }
    std::vector<std::string> platformEnv(const std::string& dir) override {
      return s_->platformEnv(dir);
    }
    Status giveWorkDir(const std::string& dir, const ChildCredentials& creds) override {
      return s_->giveWorkDir(dir, creds);
    }
    std::string_view politeStop() const override { return s_->politeStop(); }
    bool processAlive(int pid) override { return s_->processAlive(pid); }
    std::unique_ptr<HeldProcess> openSingBox(int pid) override { return s_->openSingBox(pid); }
    bool dialable(const std::string& a, std::chrono::milliseconds l) override {
      return s_->dialable(a, l);
    }
    void cleanNetwork(const CoreLog& log) override { s_->cleanNetwork(log); }

   private:
    std::shared_ptr<CoreSystem> s_;
  };
  makeCore(std::make_shared<MissingRun>(
      windowsCoreSystem({breakWhenReady, fakeSingbox(), fakeNetsh()})));
  auto r = start({}, params(0));
  EXPECT_EQ(api(r).code, "start_failed");
  EXPECT_TRUE(api(r).message.starts_with("sing-box 起不来：")) << api(r).message;
  EXPECT_EQ(core_->Snapshot().state, CoreState::failed);
}

TEST_F(CoreWin, UnwritableWorkDirIsInternal) {
  khtest::writeFile(dir_ / "blocker", "x");
  auto core =
      std::make_unique<Core>(fakeSingbox(), dir_ / "blocker\\helper", ring_, nullptr, nullptr,
                             windowsCoreSystem({breakWhenReady, fakeSingbox(), fakeNetsh()}));
  const std::string text = Cfg{}.text(port_);
  auto r = core->Start({1, 0, ""}, *decodeConfigTree(text), text, {}, params(0));
  EXPECT_EQ(api(r).code, "internal");
  EXPECT_TRUE(api(r).message.starts_with("写配置失败：")) << api(r).message;
}

TEST_F(CoreWin, BusyForceAndAdministrator) {
  const Peer alice{1001, 0, "S-1-5-21-9-1001"}, bob{1002, 0, "S-1-5-21-9-1002"},
      admin{0, 0, "S-1-5-32-544"};
  ASSERT_TRUE(start({}, params(0), alice));
  EXPECT_EQ(api(start({}, params(0), bob)).code, "busy");
  StartParams forced = params(0);
  forced.force = true;
  ASSERT_TRUE(start({}, forced, bob));
  ASSERT_TRUE(start({}, params(0), admin));
  core_->Stop(5s, "App 让停");
}

TEST_F(CoreWin, OwnerWatchStopsTheRunAboutASecondAfterTheAppDies) {
  // The "App": any process whose pid the start names.
  TempDir appDir("app");
  auto app = winsys::Launch(khtest::fakeRun(appDir.path(), R"({"max_life_ms":60000})"));
  ASSERT_TRUE(app);
  StartParams p = params(0);
  p.stopWithOwner = true;
  ASSERT_TRUE(start({}, p, {1001, app->process.pid(), "S-1-5-21-9"}));
  ASSERT_TRUE(app->process.Kill(1));
  ASSERT_TRUE(app->process.Wait());
  const auto t0 = Clock::now();
  ASSERT_TRUE(waitLine("sing-box 停了（App 没了）"));
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 5s);
  std::printf(
      "[ figure ] owner death to stop: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(
      hasLine("起这次连接的 App（pid " + std::to_string(app->process.pid()) + "）没了，停掉"));
  EXPECT_TRUE(waitState(CoreState::idle));  // set just after the line
}

TEST_F(CoreWin, StaleStandInIsStoppedOrKilled) {
  struct Case {
    const char* fake;
    bool killed;
  };
  for (const Case& c : {Case{"{}", false}, Case{R"({"ignore_break":true})", true}}) {
    TempDir old("old");
    auto left = winsys::Launch(khtest::fakeRun(old.path(), c.fake));
    ASSERT_TRUE(left);
    const int pid = left->process.pid();
    khtest::removeTree(dir_ / "helper");
    CreateDirectoryW(winsys::toWide(dir_ / "helper").c_str(), nullptr);
    CreateDirectoryW(winsys::toWide(dir_ / "helper\\core").c_str(), nullptr);
    khtest::writeFile(dir_ / "helper\\core.pid", std::to_string(pid) + "\r\n");
    khtest::writeFile(dir_ / "helper\\core\\config.json", "{}");
    const auto t0 = Clock::now();
    core_->cleanupStale();
    const auto took = Clock::now() - t0;
    auto code = left->process.WaitFor(10s);
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, c.killed ? 1u : 0u) << c.fake;
    if (c.killed) {
      EXPECT_GE(took, 3s);
    }
    EXPECT_TRUE(hasHelperLog("上次的 sing-box（pid " + std::to_string(pid) + "）还在跑，停掉"));
    EXPECT_FALSE(khtest::exists(dir_ / "helper\\core.pid"));
  }
}

TEST_F(CoreWin, StalePidFileOfAnotherProgramIsOnlyRemoved) {
  CreateDirectoryW(winsys::toWide(dir_ / "helper").c_str(), nullptr);
  const int self = static_cast<int>(GetCurrentProcessId());
  khtest::writeFile(dir_ / "helper\\core.pid", std::to_string(self) + "\n");
  core_->cleanupStale();  // this test process survives
  EXPECT_FALSE(khtest::exists(dir_ / "helper\\core.pid"));
  EXPECT_TRUE(helperLog_.empty());
}

TEST_F(CoreWin, ProcessAliveKeepsOneHandlePerPid) {
  auto sys = windowsCoreSystem({breakWhenReady, fakeSingbox(), fakeNetsh()});
  TempDir d("alive");
  auto c = winsys::Launch(khtest::fakeRun(d.path(), R"({"max_life_ms":60000})"));
  ASSERT_TRUE(c);
  const int pid = c->process.pid();
  ASSERT_TRUE(sys->processAlive(pid));
  EXPECT_FALSE(sys->openSingBox(static_cast<int>(GetCurrentProcessId())));
  {
    // The held process is the one that was opened, to its end.
    auto held = sys->openSingBox(pid);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->alive());
  }
  DWORD before = 0, after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sys->processAlive(pid));
  GetProcessHandleCount(GetCurrentProcess(), &after);
  EXPECT_EQ(after, before);
  ASSERT_TRUE(c->process.Kill(1));
  ASSERT_TRUE(c->process.Wait());
  EXPECT_FALSE(sys->processAlive(pid));
}

TEST_F(CoreWin, SingBoxPIDsMatchesTheFullPath) {
  TempDir d("pids");
  auto c = winsys::Launch(khtest::fakeRun(d.path(), R"({"max_life_ms":60000})"));
  ASSERT_TRUE(c);
  const int pid = c->process.pid();
  auto pids = singBoxPIDs(fakeSingbox());
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  // Same file name, other folder: none.
  EXPECT_TRUE(singBoxPIDs(dir_ / "fake-singbox.exe").empty());
  (void)c->process.Kill(1);
  (void)c->process.Wait();
}

// ---- Soak: handles and threads across start/stop cycles ----

// Wine reports no handle count and lists one thread per process, so the
// soak also reads the value of a fresh handle (Wine hands out the lowest
// free slot: a leak pushes it up) and the Core's own task count.
uintptr_t freshHandle() {
  winsys::Handle h(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return reinterpret_cast<uintptr_t>(h.get());
}
DWORD handleCount() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
}
int threadCount() {
  winsys::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te))
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  return n;
}

TEST_F(CoreWin, SoakStartStopLeaksNothing) {
  int cycles = 20;
  if (const char* v = std::getenv("KH_CORE_SOAK")) cycles = std::atoi(v);
  // One warm-up cycle opens what stays for the process (winsock, tables).
  ASSERT_TRUE(start({}, params(std::nullopt)));
  core_->Stop(5s, "App 让停");
  const auto settle = [&] {
    // Tasks of the last child end with its exit; ended ones are joined at
    // the next spawn, so both counts include the same two.
    khtest::eventually([&] { return core_->liveTasks() == 0; }, 10s, 5ms);
  };
  settle();
  const DWORD handles0 = handleCount();
  const int threads0 = threadCount();
  const uintptr_t slot0 = freshHandle();
  // Wine now and then fails a process creation with ERROR_INTERNAL_ERROR
  // when the cores are busy: nothing ran, so that start is tried again.
  const std::string wineCouldNot = "：" + winsys::errorText(ERROR_INTERNAL_ERROR);
  const auto wineFailed = [&](const Result<StartResult>& r) {
    return !r && (r.error().systemCode() == ERROR_INTERNAL_ERROR ||
                  r.error().message().ends_with(wineCouldNot));
  };
  for (int i = 0; i < cycles; ++i) {
    auto r = start({}, params(std::nullopt));
    for (int attempt = 1; attempt < 4 && wineFailed(r); ++attempt)
      r = start({}, params(std::nullopt));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    auto st = core_->Stop(5s, "App 让停");
    ASSERT_TRUE(st.exit);
  }
  settle();
  const DWORD handles1 = handleCount();
  const int threads1 = threadCount();
  const uintptr_t slot1 = freshHandle();
  std::printf(
      "[ figure ] %d cycles: handles %lu -> %lu, threads %d -> %d, fresh handle 0x%llx -> "
      "0x%llx, live tasks %zu\n",
      cycles, static_cast<unsigned long>(handles0), static_cast<unsigned long>(handles1), threads0,
      threads1, static_cast<unsigned long long>(slot0), static_cast<unsigned long long>(slot1),
      core_->liveTasks());
  // A few threads of the system's pool may come and go.
  EXPECT_LE(threads1, threads0 + 4);
  EXPECT_LE(handles1, handles0 + 4);
  EXPECT_LE(slot1, slot0 + 4 * 4);  // handle values step by 4
  EXPECT_EQ(core_->liveTasks(), 0u);
}

}  // namespace
}  // namespace kh
