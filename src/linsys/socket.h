// Both ends of the control socket: a listener on a filesystem Unix stream
// socket, one connection with per-direction deadlines, and the client's
// dial.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"
#include "linsys/fd.h"

namespace kh::linsys {

// One connected Unix stream socket. Blocking waits are polls on the socket
// and on the direction's wake-up descriptor, which close and the deadline
// setters signal, so no thread of its own is needed. Writing never raises
// SIGPIPE: the peer gone is Eof.
class UnixConn final : public Stream {
 public:
  ~UnixConn() override;
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(const char* buf, size_t n) override;
  Status close() override;
  void setDeadline(Deadline t) override;
  void setReadDeadline(Deadline t) override;
  void setWriteDeadline(Deadline t) override;

  // The socket, for asking the kernel who is at the other end; valid until
  // close.
  int fd() const { return fd_.get(); }
  // The socket's path, for messages.
  const std::string& name() const { return name_; }

 private:
  // One direction. Lock order: rmu_, then wmu_, then a direction's mu.
  struct IoState {
    std::mutex mu;
    Deadline deadline = kNoDeadline;
    // An eventfd: made readable by close and by every deadline change, so
    // that a waiting transfer looks again. Only the direction's transfer
    // drains it.
    Fd wake;
  };

  UnixConn(Fd fd, std::string name);
  friend Result<std::unique_ptr<UnixConn>> newUnixConn(Fd fd, std::string name);

  Status waitFor(IoState& st, short events);
  Error mapError(std::string_view op, int e) const;
  void setDirection(IoState& st, Deadline t);

  Fd fd_;
  std::string name_;
  IoState rd_, wr_;
  std::mutex rmu_, wmu_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
};

// Wraps a connected socket (either side), making it non-blocking. Fails
// only when the wake-up descriptors cannot be made.
Result<std::unique_ptr<UnixConn>> newUnixConn(Fd fd, std::string name);

// Hands out one connection per client of a listening socket.
class UnixListener final : public Listener {
 public:
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  Result<std::unique_ptr<Stream>> accept() override;
  // Also removes the socket's name when this listener bound it and it is
  // still the one there.
  Status close() override;
  std::string addr() const override { return path_; }

 private:
  UnixListener() = default;
  friend Result<std::unique_ptr<UnixListener>> ListenUnix(const std::string& path);
  friend Result<std::unique_ptr<UnixListener>> AdoptUnixListener(Fd fd, std::string path);

  std::string path_;
  Fd fd_;
  Fd wake_;  // an eventfd, readable once close has begun
  // The bound name's identity, to tell our socket from one put there since;
  // zero when the name is not ours to remove.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::mutex acceptM_;
  std::atomic<bool> closed_{false};
};

// Binds a new stream socket to path, a name in the file system (never an
// abstract one: an empty path or one with a NUL is refused), and listens.
// A name already there is an error naming the path; nothing is removed.
Result<std::unique_ptr<UnixListener>> ListenUnix(const std::string& path);

// Takes a socket that already listens (one passed by the service manager);
// its name is left alone at close.
Result<std::unique_ptr<UnixListener>> AdoptUnixListener(Fd fd, std::string path);

// Connects to the socket at path. A listener whose queue is full is tried
// again every 20 ms until the time-out; the error names the path and the
// system's reason.
Result<std::unique_ptr<UnixConn>> DialUnix(const std::string& path,
                                           std::chrono::milliseconds timeout);

}  // namespace kh::linsys
