// A Debian 12 container with systemd as its PID 1, for tests of what only a
// real systemd shows (units started, stopped, enabled; logins). It boots a
// private copy of a cached tree (scripts/systemd-tree makes it once, below
// the build folder) with systemd-nspawn, runs commands inside through
// nsenter, and ends the container on every path. Linux only; needs root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "linsys/fd.h"
#include "linux_run.h"
#include "temp_dir.h"

namespace khtest {

// The cached tree, or empty and why not. The tests run in a network of
// their own, so the tree is made before them, where Debian's mirror can be
// reached: scripts/test runs scripts/systemd-tree first.
inline std::string systemdTree(const std::string& tree, std::string& why) {
  if (tree.empty()) {
    why =
        "this build's program cannot run in the container (the sanitizer build's needs its "
        "runtime libraries); the linux preset runs this";
    return {};
  }
  if (::geteuid() != 0) {
    why = "booting a container needs root";
    return {};
  }
  if (!std::filesystem::is_directory(tree)) {
    why = "no Debian tree at " + tree + " (scripts/test makes it with scripts/systemd-tree " +
          tree + ", which needs Debian's mirror); its log:\n" +
          kh::readFile(tree + ".log").value_or("(none)\n");
    return {};
  }
  return tree;
}

class SystemdContainer {
 public:
  // Boots a copy of tree, placed in a fresh temporary folder, and waits
  // until systemd says the system runs. up() is false, and why() says why,
  // when it could not.
  explicit SystemdContainer(const std::string& tree) : dir_("nspawn") {
    static int seq = 0;
    name_ = "kh-t-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
    root_ = dir_ / "root";
    log_ = dir_ / "nspawn.log";
    const Run copy = runProgram({"/bin/cp", "-a", "--reflink=auto", tree, root_});
    if (copy.status != 0) {
      why_ = "copy of " + tree + ": " + show(copy);
      return;
    }
    boot();
  }
  ~SystemdContainer() { end(); }
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  bool up() const { return up_; }
  const std::string& why() const { return why_; }
  // The container's root folder as seen from here.
  const std::string& root() const { return root_; }
  // The container's console and nspawn's own messages so far.
  std::string log() const { return kh::readFile(log_).value_or(""); }

  // Runs argv inside (every namespace of the container's systemd), with a
  // clean environment: a system PATH and env ("NAME=value") only.
  Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::vector<std::string> all = {"/usr/bin/nsenter",
                                    "-t",
                                    std::to_string(init_),
                                    "-a",
                                    "--",
                                    "/usr/bin/env",
                                    "-i",
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return runProgram(all, {}, {}, limit);
  }
  // Runs the shell command line as user in a login of its own (a fresh
  // login's groups, the user's home and environment), as su - does.
  Run runAs(const std::string& user, const std::string& command,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return run({"su", "-", user, "-c", command}, {}, limit);
  }

 private:
  void boot() {
    // A network of its own: nspawn grants CAP_NET_ADMIN (which sing-box's
    // user is given) only with it, and the host's links stay out of reach.
    std::vector<std::string> argv = {"/usr/bin/systemd-nspawn",
                                     "--quiet",
                                     "-D",
                                     root_,
                                     "-M",
                                     name_,
                                     "-b",
                                     "--register=no",
                                     "--keep-unit",
                                     "--private-network"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Opened before the fork: the child may only make async-signal-safe calls.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    nspawn_ = in >= 0 && out >= 0 ? ::fork() : -1;
    if (nspawn_ == 0) {
      // A test run killed (a ctest timeout) still powers the container off.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close_range(3, ~0U, 0);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    const int forkErr = errno;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (nspawn_ < 0) {
      why_ = "systemd-nspawn did not start: " + std::string(std::strerror(forkErr));
      return;
    }
    // The container's systemd is nspawn's child once it has become systemd.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (init_ <= 0) {
      int ws = 0;
      if (::waitpid(nspawn_, &ws, WNOHANG) == nspawn_) {
        nspawn_ = -1;
        why_ = "systemd-nspawn ended at once (no systemd-container?):\n" + log();
        return;
      }
      std::istringstream kids(kh::readFile("/proc/" + std::to_string(nspawn_) + "/task/" +
                                           std::to_string(nspawn_) + "/children")
                                  .value_or(""));
      for (int pid; kids >> pid;) {
        if (kh::readFile("/proc/" + std::to_string(pid) + "/comm").value_or("") == "systemd\n") {
          init_ = pid;
          // A pidfd, so that the end never signals a reused pid.
          initFd_ = kh::linsys::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        }
      }
      if (init_ > 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        why_ = "no systemd in the container after 60 s:\n" + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // "degraded" is up too: a unit that failed is the test's to look at.
    // Until systemd listens on its socket, systemctl finds no bus.
    Run state;
    for (;;) {
      state = run({"systemctl", "is-system-running", "--wait"}, {}, std::chrono::seconds(90));
      if (state.out == "running\n" || state.out == "degraded\n") break;
      if (!state.out.empty() || std::chrono::steady_clock::now() > deadline) {
        why_ = "the container's systemd did not come up: " + show(state) + "\n" + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    up_ = true;
  }

  // The polite end first (nspawn asks systemd to power off), then the
  // container's PID 1 killed (and with it everything in its namespace).
  void end() {
    if (nspawn_ <= 0) return;
    ::kill(nspawn_, SIGTERM);
    int ws = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(nspawn_, &ws, WNOHANG) == nspawn_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (initFd_) ::syscall(SYS_pidfd_send_signal, initFd_.get(), SIGKILL, nullptr, 0);
    ::kill(nspawn_, SIGKILL);
    ::waitpid(nspawn_, &ws, 0);
  }

  TempDir dir_;
  std::string name_, root_, log_, why_;
  pid_t nspawn_ = -1;
  int init_ = -1;
  kh::linsys::Fd initFd_;
  bool up_ = false;
};

}  // namespace khtest
