// Both ends of the control socket: a listener on a filesystem Unix stream
// socket, one connection with per-direction deadlines, and the client's
// dial.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
    // Whether a transfer is in (or about to enter) its wait: only then does
    // a deadline change need to wake it, which saves two system calls and a
    // spurious wait on every request.
    bool waiting = false;
    // An eventfd: made readable by close and by a deadline change while a
    // transfer waits, so that it looks again. Only the direction's transfer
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
  friend Result<std::unique_ptr<UnixListener>> ListenServiceSocket(const std::string& path,
                                                                   const std::string& group);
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

// The service's socket at path, which nobody but root can replace and
// only root and the members of group can open: root:group 0660 when that
// group exists, root:root 0600 otherwise, set before the socket has its
// name, so it is never reachable with a looser mode.
//
// Its directory must be root's, writable by nobody else, and reached
// without a link at any level; a missing one is made (0755) when its parent
// exists. Something already at path is removed only when it is a socket of
// root's that nobody answers on (what a service that died leaves); a socket
// that answers, or anything else (a file, a directory, a link, a socket of
// another user), fails the call and is left as it was.
Result<std::unique_ptr<UnixListener>> ListenServiceSocket(const std::string& path,
                                                          const std::string& group);

// Takes a Unix stream socket that already listens (one passed by the
// service manager); its name is left alone at close.
Result<std::unique_ptr<UnixListener>> AdoptUnixListener(Fd fd, std::string path);

// What socket activation reads, and what it changes: the environment, this
// process's id, and where the passed descriptors begin.
struct ActivationEnv {
  std::function<std::optional<std::string>(const char* name)> get;
  std::function<void(const char* name)> unset;
  int64_t pid = 0;
  int firstFd = 3;
};

// This process's environment and id, descriptors from 3. Its unset changes
// the environment of the whole process: only for use before threads start.
ActivationEnv ProcessActivationEnv();

// The socket the service manager passed (LISTEN_FDS, with LISTEN_PID this
// process): nullopt when none was passed to us. Exactly one descriptor is
// expected; it is made close-on-exec. LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment in every case, so that no
// child inherits them.
Result<std::optional<Fd>> TakeActivatedSocket(const ActivationEnv& env);

// Connects to the socket at path. A listener whose queue is full is tried
// again every 20 ms until the time-out; the error names the path and the
// system's reason.
Result<std::unique_ptr<UnixConn>> DialUnix(const std::string& path,
                                           std::chrono::milliseconds timeout);

}  // namespace kh::linsys
