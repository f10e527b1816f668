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
#include <thread>

#include "base/goquote.h"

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
  }
  pollfd p[2] = {{fd_.get(), events, 0}, {st.wake.get(), POLLIN, 0}};
  if (::poll(p, 2, pollTimeout(t)) < 0 && errno != EINTR) return errnoError("poll " + name_, errno);
  if (p[1].revents & POLLIN) drain(st.wake);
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
  {
    std::lock_guard lock(st.mu);
    st.deadline = t;
  }
  signal(st.wake);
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

Result<std::unique_ptr<UnixListener>> AdoptUnixListener(Fd fd, std::string path) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0)
    return errnoError("getsockopt " + path, errno);
  if (!listening) return Error("套接字没在监听：" + path);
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
