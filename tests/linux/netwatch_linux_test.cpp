// netwatch for real: the Linux program in a network namespace of the
// test's own, its routes changed with ip(8) while it watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd/netwatch.h"
#include "linux_run.h"

namespace {

using namespace std::chrono_literals;
using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

// A network namespace held by a child process, with TUNs that live as
// sing-box's do (not persistent, held open by that process) until it ends.
// Everything runs inside it through nsenter.
class NetNamespace {
 public:
  explicit NetNamespace(const std::vector<std::string>& tuns) {
    int gate[2], ready[2];
    if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      ::close(ready[0]);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      for (const std::string& name : tuns) {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(gate[0], &c, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    ::close(ready[1]);
    gate_ = gate[1];
    char c;
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~NetNamespace() {
    if (gate_ >= 0) ::close(gate_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(),
                {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"});
    return argv;
  }
  // Runs ip with args inside; the failure's text, or empty.
  std::string ip(std::vector<std::string> args) const {
    args.insert(args.begin(), "ip");
    const khtest::Run r = runProgram(inside(args));
    return r.ok && r.status == 0 ? "" : "ip failed: " + show(r);
  }
  int ifindex(const std::string& name) const {
    const khtest::Run r = runProgram(inside({"ip", "-o", "link", "show", "dev", name}));
    return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
  }

 private:
  pid_t pid_ = -1;
  int gate_ = -1;
  bool ok_ = false;
};

// netwatch running inside, its standard input held open until closed here.
class Watcher {
 public:
  // With read false nobody ever reads its standard output.
  explicit Watcher(const std::vector<std::string>& argv, bool read = true) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // SIGPIPE as a fresh process has it, whatever this one does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!read) {
      ::close(out_);
      out_ = -1;
    }
  }
  ~Watcher() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The next line, or "" when none comes within the limit.
  std::string line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The exit status once it has ended within the limit; -1 otherwise.
  int exitWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

std::string online(const std::string& link, int index, const std::string& gw) {
  kh::json::Writer w;
  kh::writeNetState(w, {true, kh::netID(link, gw, static_cast<uint64_t>(index)), link, gw});
  return w.finish().value_or("<error>");
}
constexpr std::string_view kOffline = R"({"online":false})";

class LinuxNetwatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_TRUE(ns_.ok());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "kh0", "type", "veth", "peer", "name", "kh1"},
             {"link", "set", "kh1", "up"},
             {"link", "set", "kh0", "up"},
             {"addr", "add", "10.9.0.2/24", "dev", "kh0"},
             {"link", "set", "tun3", "up"},
             {"addr", "add", "172.19.0.1/30", "dev", "tun3"},
             {"link", "set", "Kestrune", "up"},
             {"addr", "add", "172.19.0.5/30", "dev", "Kestrune"},
         })
      ASSERT_EQ(ns_.ip(args), "");
    kh0_ = ns_.ifindex("kh0");
    ASSERT_GT(kh0_, 0);
  }

  NetNamespace ns_{{"tun3", "Kestrune"}};
  int kh0_ = 0;
};

TEST_F(LinuxNetwatch, OneLinePerChangeOfTheDefaultRouteNoneForSingBoxs) {
  Watcher w(ns_.inside({helperExe(), "netwatch"}));
  EXPECT_EQ(w.line(), kOffline);  // at once, offline as it is

  ASSERT_EQ(ns_.ip({"route", "add", "default", "via", "10.9.0.1", "dev", "kh0"}), "");
  EXPECT_EQ(w.line(), online("kh0", kh0_, "10.9.0.1"));
  ASSERT_EQ(ns_.ip({"route", "replace", "default", "via", "10.9.0.254", "dev", "kh0"}), "");
  EXPECT_EQ(w.line(), online("kh0", kh0_, "10.9.0.254"));

  // sing-box's table and its TUNs, even with lower metrics in the main
  // table: nothing to say.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"route", "add", "default", "via", "10.9.0.7", "dev", "kh0", "table", "2022"},
           {"route", "add", "default", "dev", "tun3", "table", "2022", "metric", "5"},
           {"route", "add", "default", "dev", "tun3", "metric", "1"},
           {"route", "add", "default", "dev", "Kestrune", "metric", "2"},
           {"-6", "route", "add", "default", "dev", "tun3", "metric", "1"},
       })
    ASSERT_EQ(ns_.ip(args), "");
  EXPECT_EQ(w.line(1500ms), "");

  // The main default route gone: the TUNs' left do not make it online.
  ASSERT_EQ(ns_.ip({"route", "del", "default", "via", "10.9.0.254", "dev", "kh0"}), "");
  EXPECT_EQ(w.line(), kOffline);

  // The end of standard input ends it.
  w.closeInput();
  EXPECT_EQ(w.exitWithin(5s), 0);
  EXPECT_EQ(w.line(100ms), "");
}

TEST_F(LinuxNetwatch, OnceAndTheEndsOfItsStreams) {
  const auto once = ns_.inside({helperExe(), "netwatch", "--once"});
  khtest::Run r = runProgram(once);
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(r.out, std::string(kOffline) + "\n");

  ASSERT_EQ(ns_.ip({"route", "add", "default", "via", "10.9.0.1", "dev", "kh0", "metric", "50"}),
            "");
  ASSERT_EQ(ns_.ip({"route", "add", "default", "dev", "tun3", "metric", "1"}), "");
  r = runProgram(once);
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(r.out, online("kh0", kh0_, "10.9.0.1") + "\n");
  EXPECT_EQ(r.err, "");

  // Standard input closed from the start: the first line, then the end.
  r = runProgram(ns_.inside({helperExe(), "netwatch"}));
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(r.out, online("kh0", kh0_, "10.9.0.1") + "\n");

  // Nobody reads its lines: it ends with status 0, not by SIGPIPE, while
  // its standard input stays open.
  Watcher unread(ns_.inside({helperExe(), "netwatch"}), false);
  EXPECT_EQ(unread.exitWithin(5s), 0);
}

}  // namespace
