// A network namespace for one piece of a test. Linux only; needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace khtest {

// Runs body in a forked child with a network namespace of its own (its
// loopback down) and gives back what it wrote to its string; never touches
// the network of the caller.
inline std::string inNetNamespace(const std::function<void(std::string&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "ERR pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0)
      out = "ERR unshare";
    else
      body(out);
    for (size_t off = 0; off < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid > 0 ? got : "ERR fork";
}

}  // namespace khtest
