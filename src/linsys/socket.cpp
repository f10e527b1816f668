#include "linsys/socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/files_linux.h"
#include "base/goquote.h"
#include "linsys/users.h"

namespace kh::linsys {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(20);
constexpr int kBacklog = 128;

Error errnoError(const std::string& lead, int e) {
  return Error::posix(e, lead + "：" + errnoText(e));
}

// The address of a name in the file system. An empty name would bind an
// address the kernel picks and a leading NUL an abstract one: neither has
// an owner or a mode, so anyone could take it first.
Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos)
    return Error("套接字要是文件系统里的路径：" + goQuote(path));
  if (path.size() >= sizeof a.sun_path)
    return Error(fmt::format("套接字路径太长（最多 {} 字节）：{}", sizeof a.sun_path - 1, path));
  std::copy(path.begin(), path.end(), a.sun_path);
  return a;
}

Result<Fd> newEventFd() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return errnoError("eventfd", errno);
  return fd;
}

// Makes the eventfd readable; it stays so until drained.
void signal(const Fd& ev) {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable anyway.
  (void)!::write(ev.get(), &one, sizeof one);
}

void drain(const Fd& ev) {
  uint64_t n = 0;
  (void)!::read(ev.get(), &n, sizeof n);
}

// Milliseconds from now to t for poll, rounded up so that a wait never ends
// before the deadline; -1 for none.
int pollTimeout(Deadline t) {
  if (t == kNoDeadline) return -1;
  const auto left = t - StreamClock::now();
  if (left <= StreamClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

bool expired(Deadline t) { return t != kNoDeadline && StreamClock::now() >= t; }

}  // namespace

// ---- UnixConn ----

Result<std::unique_ptr<UnixConn>> newUnixConn(Fd fd, std::string name) {
  std::unique_ptr<UnixConn> c(new UnixConn(std::move(fd), std::move(name)));
  for (UnixConn::IoState* st : {&c->rd_, &c->wr_}) {
    auto ev = newEventFd();
    if (!ev) return ev.error();
    st->wake = std::move(*ev);
  }
  return c;
}

UnixConn::UnixConn(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

UnixConn::~UnixConn() { (void)close(); }

Error UnixConn::mapError(std::string_view op, int e) const {
  // A peer that went away, with or without our data unread.
  if (e == EPIPE || e == ECONNRESET || e == ENOTCONN) return eofError();
  if (closed_) return closedError();
  return errnoError(std::string(op) + " " + name_, e);
}

// One wait until the socket is ready for events, the deadline passes or the
// direction's wake-up fires; the caller looks again at what changed. The
// wake-up is drained before the caller's next look, so a change made after
// that look signals it anew and is never missed.
Status UnixConn::waitFor(IoState& st, short events) {
  Deadline t;
  {
    std::lock_guard lock(st.mu);
    t = st.deadline;
    st.waiting = true;
  }
  pollfd p[2] = {{fd_.get(), events, 0}, {st.wake.get(), POLLIN, 0}};
  const int r = ::poll(p, 2, pollTimeout(t));
  const int e = errno;
  {
    std::lock_guard lock(st.mu);
    st.waiting = false;
  }
  if (r < 0 && e != EINTR) return errnoError("poll " + name_, e);
  if (r > 0 && (p[1].revents & POLLIN)) drain(st.wake);
  return {};
}

Result<size_t> UnixConn::read(char* buf, size_t n) {
  std::lock_guard lock(rmu_);
  if (n == 0) return size_t{0};
  for (;;) {
    if (closed_) return closedError();
    {
      std::lock_guard dl(rd_.mu);
      if (expired(rd_.deadline)) return timeoutError();
    }
    const ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return eofError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return mapError("read", errno);
    if (Status st = waitFor(rd_, POLLIN); !st) return st.error();
  }
}

Result<size_t> UnixConn::write(const char* buf, size_t n) {
  std::lock_guard lock(wmu_);
  size_t done = 0;
  while (done < n) {
    if (closed_) return closedError();
    {
      std::lock_guard dl(wr_.mu);
      if (expired(wr_.deadline)) return timeoutError();
    }
    // MSG_NOSIGNAL: a peer gone is EPIPE here, never SIGPIPE for the process.
    const ssize_t put = ::send(fd_.get(), buf + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (put == 0) return shortWriteError();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return mapError("write", errno);
    if (Status st = waitFor(wr_, POLLOUT); !st) return st.error();
  }
  return done;
}

void UnixConn::setDirection(IoState& st, Deadline t) {
  bool waiting = false;
  {
    std::lock_guard lock(st.mu);
    st.deadline = t;
    waiting = st.waiting;
  }
  // A transfer not yet waiting reads the new deadline before it does.
  if (waiting) signal(st.wake);
}

void UnixConn::setDeadline(Deadline t) {
  setDirection(rd_, t);
  setDirection(wr_, t);
}
void UnixConn::setReadDeadline(Deadline t) { setDirection(rd_, t); }
void UnixConn::setWriteDeadline(Deadline t) { setDirection(wr_, t); }

Status UnixConn::close() {
  std::call_once(closeOnce_, [this] {
    closed_ = true;
    signal(rd_.wake);
    signal(wr_.wake);
    // The transfers in flight were woken; wait for them to come back before
    // the descriptor goes (and its number may be reused).
    std::lock_guard r(rmu_);
    std::lock_guard w(wmu_);
    fd_.reset();
  });
  return {};
}

// ---- UnixListener ----

Result<std::unique_ptr<UnixListener>> ListenUnix(const std::string& path) {
  auto addr = addressOf(path);
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errnoError("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return errnoError("bind " + path, errno);
  struct stat st {};
  const bool known = ::lstat(path.c_str(), &st) == 0;
  // The socket's owner and mode are decided here, between bind and listen,
  // while nothing can connect yet.
  if (::listen(fd.get(), kBacklog) != 0) {
    const int e = errno;
    if (known) ::unlink(path.c_str());
    return errnoError("listen " + path, e);
  }
  auto l = AdoptUnixListener(std::move(fd), path);
  if (!l) {
    if (known) ::unlink(path.c_str());
    return l.error();
  }
  if (known) {
    (*l)->dev_ = st.st_dev;
    (*l)->ino_ = st.st_ino;
  }
  return l;
}

namespace {

// A socket's integer option.
Result<int> intOption(int fd, int name, const std::string& path) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, name, &v, &len) != 0)
    return errnoError("getsockopt " + path, errno);
  return v;
}

}  // namespace

Result<std::unique_ptr<UnixListener>> AdoptUnixListener(Fd fd, std::string path) {
  auto domain = intOption(fd.get(), SO_DOMAIN, path);
  if (!domain) return domain.error();
  auto type = intOption(fd.get(), SO_TYPE, path);
  if (!type) return type.error();
  if (*domain != AF_UNIX || *type != SOCK_STREAM) return Error("套接字不是 Unix 流套接字：" + path);
  auto listening = intOption(fd.get(), SO_ACCEPTCONN, path);
  if (!listening) return listening.error();
  if (!*listening) return Error("套接字没在监听：" + path);
  // accept must not block: close could not wake it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return errnoError("fcntl " + path, errno);
  auto wake = newEventFd();
  if (!wake) return wake.error();
  std::unique_ptr<UnixListener> l(new UnixListener());
  l->path_ = std::move(path);
  l->fd_ = std::move(fd);
  l->wake_ = std::move(*wake);
  return l;
}

// ---- the service's socket ----

namespace {

constexpr uid_t kRoot = 0;

// A path split at its last '/': the directory ("." when there is none) and
// the name in it.
struct Split {
  std::string dir, name;
};

Split splitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

// The socket's directory, open for work relative to it. Only its last
// level is made when missing (0755, root's, as this process is root); an
// existing one is taken as it is, after its owner and mode are checked.
// Whoever may write in it could put a socket of their own in the service's
// place: a directory anyone but root may write to is refused.
Result<Fd> socketDir(const std::string& dir) {
  const std::string lead = "套接字的目录 " + dir + " 不安全：";
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const Split level = splitPath(trimmed);
  Fd fd;
  if (level.name.empty() || level.name == "." || level.name == "..") {
    auto whole = openDirNoFollow(trimmed, kFlags, lead);
    if (!whole) return whole.error();
    fd.reset(*whole);
  } else {
    auto parent = openDirNoFollow(level.dir, O_PATH, lead);
    if (!parent && parent.error().is(ErrorKind::NotFound))
      return Error::kind(ErrorKind::NotFound,
                         "建不了套接字的目录 " + dir + "：上一级 " + level.dir + " 不存在", ENOENT);
    if (!parent) return parent.error();
    const Fd up(*parent);
    fd.reset(::openat(up.get(), level.name.c_str(), kFlags));
    bool made = false;
    if (!fd && errno == ENOENT) {
      // Somebody else's mkdir in between is checked as any existing one.
      if (::mkdirat(up.get(), level.name.c_str(), 0755) == 0)
        made = true;
      else if (errno != EEXIST)
        return errnoError("mkdir " + dir, errno);
      fd.reset(::openat(up.get(), level.name.c_str(), kFlags));
    }
    if (!fd) {
      const int e = errno;
      if (e != ELOOP && e != ENOTDIR) return errnoError("open " + dir, e);
      struct stat st {};
      const bool link = ::fstatat(up.get(), level.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      return Error::posix(e, lead + dir + (link ? " 是链接" : " 不是目录"));
    }
    // The umask may have taken more than asked.
    if (made && ::fchmod(fd.get(), 0755) != 0) return errnoError("chmod " + dir, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errnoError("stat " + dir, errno);
  if (st.st_uid != kRoot)
    return Error(fmt::format("{}不是 root 的（属主 uid {}）", lead, st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error(fmt::format("{}组或别人能写（权限 {:04o}）", lead, st.st_mode & 07777));
  return fd;
}

// What an entry that is not ours is, for the text that refuses it.
std::string whatIs(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "一个普通文件";
  if (S_ISDIR(st.st_mode)) return "一个目录";
  if (S_ISLNK(st.st_mode)) return "一个链接";
  if (S_ISSOCK(st.st_mode)) return fmt::format("uid {} 的套接字", st.st_uid);
  return "别的东西";
}

// Makes room at name in dir for the new socket. Only a socket of root's
// that nobody answers on is what a service that died left, and only that
// goes (when mayRemove): a link is looked at, never followed, and
// everything else stays as it was.
Status clearStale(int dir, const std::string& name, const std::string& path, bool mayRemove) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return errnoError("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != kRoot)
    return Error(path + " 已经被" + whatIs(st) + "占着，不是能清掉的旧套接字，不动它");
  auto addr = addressOf(path);
  if (!addr) return addr.error();
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return errnoError("socket", errno);
  // A full queue (EAGAIN) is somebody listening too.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS)
    return Error("另一个 helper 已经在 " + path + " 上听着");
  if (errno != ECONNREFUSED) return errnoError("connect " + path, errno);
  struct stat now {};
  const bool same = ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  if (!mayRemove || !same) return Error(path + " 上的东西刚被换过，不动它");
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return errnoError("remove " + path, errno);
  return {};
}

// A fresh directory only root can enter, beside the socket's name in the
// same directory (so on the same file system), where the socket is bound
// and given its owner and mode before a rename gives it its name. Removed
// with the socket, when that is still in it, at the end.
class Staging {
 public:
  static Result<std::unique_ptr<Staging>> make(int parent, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::unique_ptr<Staging> s(new Staging(parent));
    for (unsigned tries = 0;; ++tries) {
      s->name_ = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter++);
      if (::mkdirat(parent, s->name_.c_str(), 0700) == 0) break;
      if (errno != EEXIST || tries == 63) {
        const int e = errno;
        const std::string tried = std::exchange(s->name_, "");
        return errnoError("mkdir " + tried, e);
      }
    }
    s->fd_.reset(::openat(parent, s->name_.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!s->fd_) return errnoError("open " + s->name_, errno);
    return s;
  }
  ~Staging() {
    if (name_.empty()) return;
    if (fd_) ::unlinkat(fd_.get(), kEntry, 0);
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  static constexpr const char* kEntry = "s";
  int fd() const { return fd_.get(); }
  // The entry's path through this process's descriptor of the directory:
  // no name above it can be swapped for a link, and it is short whatever
  // the socket's path.
  std::string entryPath() const { return fmt::format("/proc/self/fd/{}/{}", fd_.get(), kEntry); }

 private:
  explicit Staging(int parent) : parent_(parent) {}
  int parent_;
  std::string name_;
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<UnixListener>> ListenServiceSocket(const std::string& path,
                                                          const std::string& group) {
  if (auto addr = addressOf(path); !addr) return addr.error();
  const Split where = splitPath(path);
  if (where.name.empty() || where.name == "." || where.name == "..")
    return Error("套接字要是文件系统里的路径：" + goQuote(path));
  auto gid = LookupGroup(group);
  if (!gid) return gid.error();
  auto dir = socketDir(where.dir);
  if (!dir) return dir.error();
  if (Status st = clearStale(dir->get(), where.name, path, true); !st) return st.error();

  auto stage = Staging::make(dir->get(), where.name);
  if (!stage) return stage.error();
  auto addr = addressOf((*stage)->entryPath());
  if (!addr) return addr.error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errnoError("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return errnoError("bind " + path, errno);
  const int at = (*stage)->fd();
  const char* entry = Staging::kEntry;
  if (::fchownat(at, entry, kRoot, *gid ? **gid : 0, AT_SYMLINK_NOFOLLOW) != 0)
    return errnoError("chown " + path, errno);
  if (::fchmodat(at, entry, *gid ? 0660 : 0600, 0) != 0) return errnoError("chmod " + path, errno);
  struct stat st {};
  if (::fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return errnoError("stat " + path, errno);
  // Listening before it has its name: the first client is answered.
  if (::listen(fd.get(), kBacklog) != 0) return errnoError("listen " + path, errno);
  // Never over anything that came in the meantime.
  if (::renameat2(at, entry, dir->get(), where.name.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e != EEXIST) return errnoError("rename " + path, e);
    if (Status taken = clearStale(dir->get(), where.name, path, false); !taken)
      return taken.error();
    return errnoError("rename " + path, e);
  }
  auto l = AdoptUnixListener(std::move(fd), path);
  if (!l) {
    ::unlinkat(dir->get(), where.name.c_str(), 0);
    return l.error();
  }
  (*l)->dev_ = st.st_dev;
  (*l)->ino_ = st.st_ino;
  return l;
}

// ---- socket activation ----

ActivationEnv ProcessActivationEnv() {
  ActivationEnv env;
  env.get = [](const char* name) -> std::optional<std::string> {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts.
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // NOLINTNEXTLINE(concurrency-mt-unsafe): changed before any thread starts.
  env.unset = [](const char* name) { ::unsetenv(name); };
  env.pid = ::getpid();
  return env;
}

namespace {

// A decimal number without sign or spaces; nullopt for anything else.
std::optional<int64_t> decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Result<std::optional<Fd>> TakeActivatedSocket(const ActivationEnv& env) {
  const std::optional<std::string> pid = env.get("LISTEN_PID");
  const std::optional<std::string> fds = env.get("LISTEN_FDS");
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) env.unset(name);
  // Variables meant for another process (an ancestor's, inherited) pass
  // nothing to us.
  if (!fds || !pid || decimal(*pid) != env.pid) return std::optional<Fd>();
  if (decimal(*fds) != 1)
    return Error("服务管理器传来的套接字要正好一个（LISTEN_FDS=" + goQuote(*fds) + "）");
  const int fd = env.firstFd;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
    return errnoError(fmt::format("fcntl fd {}", fd), errno);
  return std::optional<Fd>(Fd(fd));
}

UnixListener::~UnixListener() { (void)close(); }

Result<std::unique_ptr<Stream>> UnixListener::accept() {
  std::lock_guard lock(acceptM_);
  for (;;) {
    if (closed_) return closedError();
    Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c) {
      auto conn = newUnixConn(std::move(c), path_);
      if (!conn) return conn.error();
      return std::unique_ptr<Stream>(std::move(*conn));
    }
    const int e = errno;
    // A client that came and went.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN) return closed_ ? closedError() : errnoError("accept " + path_, e);
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return errnoError("poll " + path_, errno);
  }
}

Status UnixListener::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  signal(wake_);
  std::lock_guard lock(acceptM_);
  if (ino_ != 0) {
    // Only our own socket: something put in its place since is left alone.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_)
      ::unlink(path_.c_str());
  }
  fd_.reset();
  return {};
}

// ---- client ----

Result<std::unique_ptr<UnixConn>> DialUnix(const std::string& path,
                                           std::chrono::milliseconds timeout) {
  auto addr = addressOf(path);
  if (!addr) return addr.error();
  const Deadline deadline = StreamClock::now() + timeout;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return errnoError("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return newUnixConn(std::move(fd), path);
    int e = errno;
    if (e == EINPROGRESS || e == EINTR) {
      // Finishing on its own: wait for it within the time-out.
      pollfd p{fd.get(), POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, pollTimeout(deadline))) < 0 && errno == EINTR) {
      }
      if (r < 0) return errnoError("poll " + path, errno);
      if (r == 0) return timeoutError().wrap("connect " + path + "：");
      socklen_t len = sizeof e;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      if (e == 0) return newUnixConn(std::move(fd), path);
    }
    // EAGAIN: the listener's queue is full.
    if (e == EAGAIN && StreamClock::now() < deadline) {
      std::this_thread::sleep_for(
          std::min<StreamClock::duration>(kBusyRetry, deadline - StreamClock::now()));
      continue;
    }
    return errnoError("connect " + path, e);
  }
}

}  // namespace kh::linsys
