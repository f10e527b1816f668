// Entries planted where the service keeps a file of its own (a FIFO, a
// link, a second name, a directory), a guard that ends a test a FIFO would
// hang, and planting as an unprivileged user. POSIX only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace khtest {

enum class Planted { fifo, symlink, hardLink, directory };

inline const char* plantedName(Planted k) {
  switch (k) {
    case Planted::fifo:
      return "FIFO";
    case Planted::symlink:
      return "symlink";
    case Planted::hardLink:
      return "hard link";
    case Planted::directory:
      return "directory";
  }
  return "?";
}

inline constexpr Planted kAllPlanted[] = {Planted::fifo, Planted::symlink, Planted::hardLink,
                                          Planted::directory};

// Puts an entry of kind k at path; a link or second name leads to target,
// an existing file. 0 or the errno of the failed call, so that a child
// process can answer it as its exit status.
inline int plant(Planted k, const std::string& path, const std::string& target) {
  int rc = 0;
  switch (k) {
    case Planted::fifo:
      rc = ::mkfifo(path.c_str(), 0666);
      break;
    case Planted::symlink:
      rc = ::symlink(target.c_str(), path.c_str());
      break;
    case Planted::hardLink:
      rc = ::link(target.c_str(), path.c_str());
      break;
    case Planted::directory:
      rc = ::mkdir(path.c_str(), 0755);
      break;
  }
  return rc == 0 ? 0 : errno;
}

// The throw-away account unprivileged steps run as.
inline constexpr uid_t kNobody = 65534;

// Whether this process may become kNobody.
inline bool isRoot() { return ::geteuid() == 0; }

// Runs step in a child process as kNobody (user and group, no other
// groups): its answer, or -1 when the child could not become that user.
inline int asNobody(const std::function<int()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(255);
    ::_exit(step() & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// Fails the test when the scope it guards is still running after limit,
// and then keeps opening the FIFOs it was given at both ends and closing
// them, so that an open or read blocked on one ends and the test goes on to
// report instead of hanging. Joined when the scope ends.
class HangGuard {
 public:
  explicit HangGuard(std::vector<std::string> fifos,
                     std::chrono::milliseconds limit = std::chrono::seconds(10))
      : fifos_(std::move(fifos)), thread_([this, limit] { watch(limit); }) {}
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  ~HangGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    ADD_FAILURE() << "blocked for " << limit.count() << " ms: a FIFO was opened or read";
    // A writer let through may find the reader gone.
    std::signal(SIGPIPE, SIG_IGN);
    while (!done_) {
      for (const std::string& f : fifos_) {
        const int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char buf[256];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
        lock.lock();
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  const std::vector<std::string> fifos_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace khtest
