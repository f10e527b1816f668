// The caller of a Unix socket as the kernel tells it: ids, groups with the
// primary one, and a pidfd that holds the very process, through
// SO_PEERPIDFD and through the pidfd_open fallback.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "linsys/peercred.h"
#include "linsys/socket.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kh::linsys::Fd;
using kh::linsys::PeerCredOf;
using kh::linsys::PidfdWay;

constexpr PidfdWay kWays[] = {PidfdWay::peerSocket, PidfdWay::pidOnly};

const char* wayName(PidfdWay w) { return w == PidfdWay::peerSocket ? "SO_PEERPIDFD" : "pid only"; }

// 0, or the errno of signal 0 sent through the pidfd.
int probe(const Fd& pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0 ? 0 : errno;
}

// The process a pidfd refers to, as the kernel shows it; -1 unknown.
int pidOf(const Fd& pidfd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pid:", 0) == 0) return std::stoi(line.substr(4));
  return -1;
}

bool kernelHasPeerPidfd() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  Fd a(sv[0]), b(sv[1]);
  int fd = -1;
  socklen_t len = sizeof fd;
  if (::getsockopt(a.get(), SOL_SOCKET, 77, &fd, &len) != 0) return false;
  Fd own(fd);
  return true;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A process that connects to the socket at path as uid and gid with the
// given supplementary groups, optionally closes its end at once, and waits
// until it is told to go. Killed and reaped at the latest when this goes.
class Caller {
 public:
  struct Who {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool change;  // false: stays this process's user
  };
  Caller(const std::string& path, const Who& who, bool hangUp) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork in a threaded process.
      ::close(ready[0]);
      ::close(go[1]);
      unsigned char step = 0;
      auto fail = [&](unsigned char s) {
        (void)!::write(ready[1], &s, 1);
        ::_exit(1);
      };
      if (who.change) {
        if (::setgroups(who.groups.size(), who.groups.data()) != 0) fail(1);
        if (::setresgid(who.gid, who.gid, who.gid) != 0) fail(2);
        if (::setresuid(who.uid, who.uid, who.uid) != 0) fail(3);
      }
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail(4);
      if (hangUp) ::close(s);
      (void)!::write(ready[1], &step, 1);
      char c;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_.reset(go[1]);
    Fd readyEnd(ready[0]);
    if (pid_ < 0) return;
    pollfd p{readyEnd.get(), POLLIN, 0};
    unsigned char step = 255;
    if (::poll(&p, 1, 10000) == 1 && ::read(readyEnd.get(), &step, 1) == 1) failedStep_ = step;
  }
  ~Caller() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Connected as asked: 0; else the step that failed.
  int failedStep() const { return failedStep_; }
  pid_t pid() const { return pid_; }
  // Lets it exit and reaps it.
  void finish() {
    go_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  Fd go_;
  int failedStep_ = -1;
  bool reaped_ = false;
};

// A listener anyone may connect to, in a directory of the test's own.
struct OpenListener {
  khtest::TempDir dir{"cred"};
  std::string path = dir / "s.sock";
  std::unique_ptr<kh::linsys::UnixListener> listener;
  OpenListener() {
    auto l = kh::linsys::ListenUnix(path);
    EXPECT_TRUE(l) << l.error().message();
    if (l) listener = std::move(*l);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.c_str(), 0666);
  }
  // The accepted connection's socket, kept open by conn.
  int accept(std::unique_ptr<kh::Stream>& conn) {
    auto c = listener->accept();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return -1;
    conn = std::move(*c);
    return dynamic_cast<kh::linsys::UnixConn&>(*conn).fd();
  }
};

TEST(PeerCred, ThisProcessAtTheOtherEnd) {
  std::vector<gid_t> own(static_cast<size_t>(::getgroups(0, nullptr)));
  own.resize(static_cast<size_t>(::getgroups(static_cast<int>(own.size()), own.data())));
  std::vector<uint32_t> want(own.begin(), own.end());
  if (std::find(want.begin(), want.end(), ::getegid()) == want.end()) want.push_back(::getegid());
  for (PidfdWay way : kWays) {
    SCOPED_TRACE(wayName(way));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    auto ids = kh::linsys::PeerIdsOf(a.get());
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->pid, ::getpid());
    EXPECT_EQ(ids->uid, ::geteuid());
    EXPECT_EQ(ids->gid, ::getegid());
    auto c = PeerCredOf(a.get(), way);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->pid, ::getpid());
    EXPECT_EQ(c->uid, ::geteuid());
    EXPECT_EQ(c->gid, ::getegid());
    EXPECT_EQ(sorted(c->groups), sorted(want));
    EXPECT_EQ(pidOf(c->pidfd), ::getpid());
    EXPECT_EQ(probe(c->pidfd), 0);
    EXPECT_TRUE(::fcntl(c->pidfd.get(), F_GETFD) & FD_CLOEXEC);
  }
}

// Another user's process, with groups of the test's choosing: the primary
// group, which SO_PEERGROUPS leaves out, is counted once; a list longer
// than the first buffer is read whole; the pidfd holds that process and
// says so once it has exited and been reaped.
TEST(PeerCred, AnotherUserWithItsGroupsAndItsProcess) {
  if (!khtest::isRoot()) GTEST_SKIP() << "becoming another user needs root";
  const gid_t nogroup = khtest::kNobody;
  std::vector<gid_t> many;
  for (gid_t g = 5000; g < 5100; ++g) many.push_back(g);
  struct Case {
    const char* what;
    std::vector<gid_t> groups;
  } cases[] = {
      {"two others", {4243, 4242}},
      {"the primary among them", {nogroup, 4242}},
      {"none", {}},
      {"a hundred", many},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want(c.groups.begin(), c.groups.end());
    if (std::find(want.begin(), want.end(), nogroup) == want.end()) want.push_back(nogroup);
    for (PidfdWay way : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", " + wayName(way));
      OpenListener l;
      ASSERT_TRUE(l.listener);
      Caller caller(l.path, {khtest::kNobody, nogroup, c.groups, true}, false);
      ASSERT_EQ(caller.failedStep(), 0);
      std::unique_ptr<kh::Stream> conn;
      const int fd = l.accept(conn);
      ASSERT_GE(fd, 0);
      auto got = PeerCredOf(fd, way);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->pid, caller.pid());
      EXPECT_EQ(got->uid, khtest::kNobody);
      EXPECT_EQ(got->gid, nogroup);
      EXPECT_EQ(sorted(got->groups), sorted(want));
      EXPECT_EQ(pidOf(got->pidfd), caller.pid());
      EXPECT_EQ(probe(got->pidfd), 0);
      caller.finish();
      EXPECT_EQ(probe(got->pidfd), ESRCH);
    }
  }
}

// A caller that has hung up may be gone with its pid handed on: the pid
// alone is not trusted then, while the kernel's own pidfd still names the
// process that connected.
TEST(PeerCred, CallerThatHungUpIsHeldOnlyThroughTheKernel) {
  for (PidfdWay way : kWays) {
    SCOPED_TRACE(wayName(way));
    if (way == PidfdWay::peerSocket && !kernelHasPeerPidfd()) continue;
    OpenListener l;
    ASSERT_TRUE(l.listener);
    Caller caller(l.path, {0, 0, {}, false}, true);
    ASSERT_EQ(caller.failedStep(), 0);
    std::unique_ptr<kh::Stream> conn;
    const int fd = l.accept(conn);
    ASSERT_GE(fd, 0);
    auto got = PeerCredOf(fd, way);
    if (way == PidfdWay::pidOnly) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "进程 " + std::to_string(caller.pid()) + " 已经断开了连接");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(pidOf(got->pidfd), caller.pid());
    }
  }
}

}  // namespace
