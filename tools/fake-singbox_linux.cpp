// The Linux half of the stand-in sing-box: descriptors 1 and 2, SIGTERM and
// SIGINT as the polite stop, a TCP listener, and the grandchild as a new
// copy of this program that inherits the standard descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fake-singbox.h"
#include "linsys/fd.h"

extern char** environ;

namespace fake {

using kh::linsys::Fd;

const char* const kGoOs = "linux";
const uint32_t kMaxExitCode = 255;

namespace {

// As Go spells errno texts: "no such file or directory".
std::string sysText(int e) {
  std::string text = std::error_code(e, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The polite stop's pipe: the signal handler writes to it, PoliteStop::wait
// polls it. -1 when there is none.
std::atomic<int> gStopRead{-1}, gStopWrite{-1};

void onStop(int) {
  const int saved = errno;
  if (const int fd = gStopWrite.load(); fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

}  // namespace

void err(std::string_view text) { writeAll(2, text); }
void out(std::string_view text) { writeAll(1, text); }

LocalTime localTime() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,       t.tm_hour,
          t.tm_min,         t.tm_sec,     t.tm_gmtoff / 60};
}

void sleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

int64_t perfCounter() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// -D is created when missing and entered before the configuration is read,
// so a relative -c is found inside it.
std::string enterDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // Like MkdirAll: each missing level, errors ignored.
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0777);
  }
  if (::chdir(dir.c_str()) != 0) return sysText(errno);
  return "";
}

bool readFile(const std::string& path, std::string& text, std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = sysText(errno);
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return env;
}

bool printIds() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  err(fmt::format("UID {} {} {}\n", ruid, euid, suid));
  err(fmt::format("GID {} {} {}\n", rgid, egid, sgid));
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(0, n)));
  std::string line = "GROUPS";
  for (gid_t g : groups) line += fmt::format(" {}", g);
  err(line + "\n");
  err(fmt::format("PIDS {} {} {} {}\n", ::getpid(), ::getppid(), ::getpgrp(), ::getsid(0)));
  return true;
}

bool printCaps() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (name.rfind("Cap", 0) != 0 && name != "NoNewPrivs") continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    err("CAP " + name + " " + (value == std::string::npos ? "" : line.substr(value)) + "\n");
  }
  return true;
}

bool printFds() {
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/fd"), ::closedir);
  if (!d) {
    err("FD error " + sysText(errno) + "\n");
    return true;
  }
  std::vector<int> fds;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // Its own: the listing's and the polite stop's.
    if (fd != ::dirfd(d.get()) && fd != gStopRead && fd != gStopWrite) fds.push_back(fd);
  }
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[PATH_MAX];
    const ssize_t n =
        ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target);
    err(fmt::format("FD {} {}\n", fd, n < 0 ? "?" : std::string(target, static_cast<size_t>(n))));
  }
  return true;
}

std::string spawnGrandchild(int64_t ms) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n < 0) return sysText(errno);
  std::string path(self, static_cast<size_t>(n)), word = "grandchild", msText = std::to_string(ms);
  char* argv[] = {path.data(), word.data(), msText.data(), nullptr};
  // Descriptors 0-2 are inherited, which is the point: the grandchild keeps
  // our pipe open. Everything else here is close-on-exec.
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ))
    return sysText(rc);
  return "";
}

// ---- the polite stop ----

struct PoliteStop::State {
  bool ignore = false;
  Fd read, write;
};

// A handler rather than signals blocked for sigwait: a signal meant for the
// process may land on any thread, one the stand-in did not start included
// (a sanitizer's).
PoliteStop::PoliteStop(bool ignore) : state_(std::make_unique<State>()) {
  state_->ignore = ignore;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
  state_->read.reset(p[0]);
  state_->write.reset(p[1]);
  gStopRead = p[0];
  gStopWrite = p[1];
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// The handler stays: a stop during the exit is dropped, as it finds no pipe.
PoliteStop::~PoliteStop() {
  gStopWrite = -1;
  gStopRead = -1;
}

bool PoliteStop::wait(int64_t ms) {
  if (!state_->read) {
    sleepMs(ms < 0 ? 1000 : ms);
    return false;
  }
  pollfd p{state_->read.get(), POLLIN, 0};
  const int n = ::poll(&p, 1, ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
  // The time passed, or the signal broke the wait before its byte came: the
  // caller asks again.
  if (n <= 0) return false;
  char buf[64];
  while (::read(state_->read.get(), buf, sizeof buf) > 0) {
  }
  return !state_->ignore;
}

// ---- the Clash API ----

namespace {

class LinuxClashApi : public ClashApi {
 public:
  explicit LinuxClashApi(Fd s) : listener_(std::move(s)) {
    acceptor_ = std::thread([sock = listener_.get()] {
      for (;;) {
        const int c = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ::close(c);
        } else if (errno != EINTR && errno != ECONNABORTED) {
          return;
        }
      }
    });
  }
  ~LinuxClashApi() override {
    // Closing alone leaves accept() blocked on Linux; shutdown ends it.
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
  }

 private:
  Fd listener_;
  std::thread acceptor_;
};

struct AddrInfo {
  addrinfo* p = nullptr;
  ~AddrInfo() {
    if (p) ::freeaddrinfo(p);
  }
};

}  // namespace

std::unique_ptr<ClashApi> ClashApi::listen(const std::string& host, const std::string& port,
                                           const std::string& addr, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  AddrInfo res;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.p)) {
    error = fmt::format("lookup {}: {}", host, ::gai_strerror(rc));
    return nullptr;
  }
  Fd s(::socket(res.p->ai_family, res.p->ai_socktype | SOCK_CLOEXEC, res.p->ai_protocol));
  // Go's listeners set SO_REUSEADDR on Unix: a port in TIME_WAIT is reusable.
  const int on = 1;
  if (!s || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.get(), res.p->ai_addr, res.p->ai_addrlen) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0) {
    error = fmt::format("listen tcp {}: {}", addr, sysText(errno));
    return nullptr;
  }
  return std::make_unique<LinuxClashApi>(std::move(s));
}

}  // namespace fake

int main(int argc, char** argv) { return fake::run(std::vector<std::string>(argv, argv + argc)); }
