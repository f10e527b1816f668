// kestrune-helper run (or whatever starts it) in the background for Linux
// tests: its standard error in a log file, asked through ctl, stopped by a
// signal, killed and reaped at the end on every path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "linux_run.h"

namespace khtest {

class ServiceProcess {
 public:
  // argv[0] is a path (empty argv: nothing starts); the environment is this process's with extraEnv
  // first, standard input the null device, standard error appended to log.
  ServiceProcess(std::vector<std::string> argv, std::string socket, std::string log,
                 std::vector<std::string> extraEnv = {})
      : socket_(std::move(socket)), log_(std::move(log)) {
    if (argv.empty()) return;  // nothing to start: never up
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = std::move(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Up once the socket answers hello.
  bool up() {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (ctl({"hello"}).status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // ctl with words on the service's socket; as goes before the program (a
  // command that runs it as another user).
  Run ctl(const std::vector<std::string>& words, const std::vector<std::string>& as = {}) {
    std::vector<std::string> argv = as;
    argv.push_back(helperExe());
    argv.push_back("ctl");
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--socket");
    argv.push_back(socket_);
    return runProgram(argv);
  }
  // Sends sig and waits for the exit: the exit status (128 + n for signal
  // n), -1 when it did not end within 10 s.
  int stop(int sig) {
    ::kill(pid_, sig);
    for (int i = 0; i < 400; ++i) {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }
  std::string log() const { return kh::readFile(log_).value_or(""); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  std::string socket_, log_;
  pid_t pid_ = -1;
};

}  // namespace khtest
