// The Core's processes on POSIX systems: enough to run the supervisor
// against real children natively (the product runs on Windows).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/ip.h"
#include "core/core.h"

extern char** environ;

namespace kh {
namespace {

Error errnoError(std::string_view lead, int e) {
  return Error::posix(e, std::string(lead) + errnoText(e));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class PosixChild final : public CoreChild {
 public:
  PosixChild(pid_t pid, Fd out, Fd wakeRead, Fd wakeWrite)
      : pid_(pid),
        out_(std::move(out)),
        wakeR_(std::move(wakeRead)),
        wakeW_(std::move(wakeWrite)) {}
  ~PosixChild() override {
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  int pid() const override { return static_cast<int>(pid_); }

  Result<size_t> read(char* buf, size_t size) override {
    for (;;) {
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {wakeR_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errnoError("poll: ", errno);
      }
      if (fds[1].revents) return size_t{0};
      const ssize_t n = ::read(out_.get(), buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("read: ", errno);
      return static_cast<size_t>(n);
    }
  }

  void closeOutput() override {
    const char b = 1;
    (void)!::write(wakeW_.get(), &b, 1);
  }

  Result<uint32_t> wait() override {
    // Wait without reaping, so kill never hits a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0)
      if (errno != EINTR) return errnoError("waitid: ", errno);
    std::lock_guard lock(mu_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    if (WIFEXITED(st)) return static_cast<uint32_t>(WEXITSTATUS(st));
    return static_cast<uint32_t>(128 + WTERMSIG(st));
  }

  Status kill(uint32_t) override {
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (::kill(pid_, SIGKILL) != 0) return errnoError("kill: ", errno);
    return {};
  }

 private:
  const pid_t pid_;
  Fd out_, wakeR_, wakeW_;
  std::mutex mu_;
  bool reaped_ = false;
};

struct Spawned {
  pid_t pid;
  Fd out;
};

Result<Spawned> spawn(const ChildCommand& cmd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errnoError("pipe: ", errno);
  Fd r(p[0]), w(p[1]);
  std::vector<std::string> args = {cmd.path};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = cmd.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, w.get(), 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errnoError("exec " + cmd.path + ": ", rc);
  return Spawned{pid, std::move(r)};
}

class PosixSystem final : public CoreSystem {
 public:
  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) override {
    int wp[2];
    if (::pipe2(wp, O_CLOEXEC) != 0) return errnoError("pipe: ", errno);
    Fd wr(wp[0]), ww(wp[1]);
    Result<Spawned> s = spawn(cmd);
    if (!s) return s.error();
    return std::unique_ptr<CoreChild>(
        std::make_unique<PosixChild>(s->pid, std::move(s->out), std::move(wr), std::move(ww)));
  }

  CheckOutcome runCheck(const ChildCommand& cmd, std::chrono::milliseconds limit) override {
    Result<Spawned> s = spawn(cmd);
    if (!s) return {"", s.error()};
    CheckOutcome out;
    const auto deadline = Clock::now() + limit;
    bool killed = false;
    char buf[65536];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{s->out.get(), POLLIN, 0};
      const int rc = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        ::kill(s->pid, SIGKILL);
        killed = true;
        break;
      }
      const ssize_t n = ::read(s->out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.output.append(buf, static_cast<size_t>(n));
      keepTail(out.output, kCheckOutputTail);
    }
    int st = 0;
    while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (killed)
      out.status = Error(fmt::format("超过 {} ms，结束了", limit.count()));
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      out.status = Error(
          fmt::format("exit status {}", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
    return out;
  }

  std::vector<std::string> windowsEnv() override {
    std::vector<std::string> env;
    for (const char* name : {"SystemRoot", "windir", "SystemDrive", "ProgramData", "ComSpec"})
      // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment
      if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
    return env;
  }

  Status interrupt(int pid) override {
    if (pid <= 0 || ::kill(pid, SIGINT) != 0) return errnoError("kill: ", pid <= 0 ? ESRCH : errno);
    return {};
  }

  bool processAlive(int pid) override {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }

  // No installed sing-box natively: an earlier run's pid is never acted on.
  std::unique_ptr<HeldProcess> openSingBox(int) override { return nullptr; }

  bool dialable(const std::string& addr, std::chrono::milliseconds limit) override {
    const std::optional<HostPort> hp = splitHostPort(addr);
    if (!hp || hp->port.empty()) return false;
    const std::string host(hp->host), port(hp->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0)
      return false;
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
      Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (s.get() < 0) continue;
      if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
        ok = true;
        break;
      }
      if (errno != EINPROGRESS) continue;
      pollfd fd{s.get(), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::freeaddrinfo(res);
    return ok;
  }

  void removeSingTunRule(const CoreLog&) override {}
};

}  // namespace

std::shared_ptr<CoreSystem> platformCoreSystem() { return std::make_shared<PosixSystem>(); }

Status secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError("getrandom: ", errno);
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace kh
