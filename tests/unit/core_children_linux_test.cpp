// The Core over the real Linux process system with real stand-in children,
// run as a throw-away user, while several threads start, stop and look at
// the run at once and the children crash, restart and ignore SIGTERM: this
// suite runs under ThreadSanitizer too, so the launcher thread, the exit
// waiters, the restart timers and the owner watch race here for real.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "core/core.h"
#include "core/core_linux.h"
#include "core_fixture.h"
#include "eventually.h"
#include "linsys/fd.h"
#include "linsys/process.h"
#include "linsys/users.h"
#include "temp_dir.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// The stand-in sing-box: KH_TOOLS, else tools/ of the build tree this test
// program was built in.
std::string standIn() {
  if (const char* t = std::getenv("KH_TOOLS")) return std::string(t) + "/fake-singbox";
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tools" / "fake-singbox").string();
}

using khtest::ThrowAwayAccount;

// The children of this process that no one has reaped, running or not.
std::vector<std::string> childrenOfThisProcess() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(
        readRegularFile(task.path().string() + "/children", 1 << 20).value_or(""));
    for (std::string pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// An App that dies when the test says: a held child of the test's, watched
// through a pidfd of its own as the server watches a caller.
class App final : public PeerProcess {
 public:
  App() {
    linsys::Command c;
    c.path = "/bin/sleep";
    c.args = {"60"};
    auto ch = linsys::Launch(c);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message());
    if (ch) child_ = std::move(*ch);
    fd_ = linsys::Fd(static_cast<int>(::syscall(SYS_pidfd_open, child_.process.pid(), 0U)));
  }
  ~App() override { end(); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  int pid() const { return child_.process.pid(); }
  bool ok() const { return static_cast<bool>(fd_); }
  void end() {
    std::lock_guard lock(mu_);
    if (!child_.process.valid()) return;
    (void)child_.process.Kill();
    (void)child_.process.Wait();
  }
  bool alive() override {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  std::mutex mu_;
  linsys::Child child_;
  linsys::Fd fd_;
};

class CoreLinuxConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "sing-box's own user is root's to make and run as";
    ASSERT_TRUE(std::filesystem::exists(fake_)) << fake_ << ": build the stand-ins first";
    user_ = std::make_unique<ThrowAwayAccount>(ThrowAwayAccount::user("race"));
    ASSERT_TRUE(user_->ok());
    CoreTimings t;
    t.restartUnit = 20ms;
    t.ownerPoll = 50ms;
    t.staleGrace = 300ms;
    t.stalePoll = 20ms;
    core_ = std::make_unique<Core>(fake_, dir_ / "helper", std::make_shared<LogRing>(4000), nullptr,
                                   nullptr,
                                   linuxCoreSystem({.singBox = fake_, .user = user_->name()}), t);
  }
  void TearDown() override {
    core_.reset();
    // Nothing of the children's is left once the Core is gone.
    EXPECT_EQ(childrenOfThisProcess(), std::vector<std::string>{});
    user_.reset();
  }
  Result<StartResult> start(const std::string& fake, const Peer& peer, bool withOwner) {
    const std::string text = R"({"log":{"level":"info"},"fake":)" + fake + "}";
    auto tree = decodeConfigTree(text);
    EXPECT_TRUE(tree);
    StartParams p;
    p.config.text = text;
    p.waitMs = 0;
    p.force = true;
    p.stopWithOwner = withOwner;
    p.restart = RestartPolicy{true, 1000, 300, 1};
    return core_->Start(peer, *tree, text, {}, p);
  }

  khtest::TempDir dir_{"core-race"};
  const std::string fake_ = standIn();
  std::unique_ptr<ThrowAwayAccount> user_;
  std::unique_ptr<Core> core_;
};

// Starts, stops and status from three threads at once, with children that
// live, crash and restart from the timer's thread, or ignore SIGTERM until
// the grace is over, and an App whose death stops the run now and then:
// every call returns, the run ends idle, and no child or task is left.
TEST_F(CoreLinuxConcurrent, StartStopAndStatusRaceRealChildren) {
  const std::vector<std::string> kinds = {
      "{}",
      R"({"exit_after_ms":30,"exit_code":1})",
      R"({"ignore_break":true})",
  };
  constexpr int kRounds = 12;
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::shared_ptr<App>> apps;
  for (int i = 0; i < kRounds; ++i) {
    apps.push_back(std::make_shared<App>());
    ASSERT_TRUE(apps.back()->ok());
  }
  std::thread starter([&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool owned = i % 2 == 1;
      const Peer peer{0, owned ? apps[i]->pid() : 0, "", 0, {}, owned ? apps[i] : nullptr};
      auto r = start(kinds[static_cast<size_t>(i) % kinds.size()], peer, owned);
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().message());
      if (r) ++started;
      if (owned) apps[i]->end();
      std::this_thread::sleep_for(40ms);
    }
    done = true;
  });
  std::thread stopper([&] {
    while (!done) {
      core_->Stop(100ms, "App 让停");
      std::this_thread::sleep_for(70ms);
    }
  });
  std::thread looker([&] {
    while (!done) {
      const StatusResult s = core_->Snapshot();
      EXPECT_GE(s.restarts, 0);
      (void)core_->StateAndRun();
      std::this_thread::sleep_for(5ms);
    }
  });
  starter.join();
  stopper.join();
  looker.join();
  EXPECT_GT(started.load(), 0);
  core_->Stop(100ms, "App 让停");
  EXPECT_EQ(core_->Snapshot().state, CoreState::idle);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "helper/core.pid"));
  EXPECT_TRUE(khtest::eventually([&] { return core_->liveTasks() == 0; }, 20s));
}

}  // namespace
}  // namespace kh
