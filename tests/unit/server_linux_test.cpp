// The Linux server's caller, from the kernel.
#include "service/server_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "linsys/socket.h"
#include "mem_stream.h"
#include "temp_dir.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

TEST(SocketPeer, TheCallerIsWhomTheKernelNames) {
  khtest::TempDir dir("peer");
  const std::string path = dir / "s.sock";
  auto l = linsys::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  auto c = linsys::DialUnix(path, 2s);
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*l)->accept();
  ASSERT_TRUE(s) << s.error().message();
  for (auto way : {linsys::PidfdWay::peerSocket, linsys::PidfdWay::pidOnly}) {
    const PeerOutcome got = socketPeerOf(**s, way);
    ASSERT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.peer.uid, ::geteuid());
    EXPECT_EQ(got.peer.pid, ::getpid());
    EXPECT_EQ(got.peer.gid, ::getegid());
    EXPECT_EQ(got.peer.sid, "");
    // The primary group is among the groups, which the settings match.
    EXPECT_NE(std::find(got.peer.groups.begin(), got.peer.groups.end(), ::getegid()),
              got.peer.groups.end());
    ASSERT_TRUE(got.peer.process);
    EXPECT_TRUE(got.peer.process->alive());
  }
  // Anything but a Unix socket connection names no one.
  khtest::MemStream mem;
  const PeerOutcome none = socketPeerOf(mem);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "不是 Unix 套接字连接");
  EXPECT_EQ(none.peer.uid, -1);
  EXPECT_EQ(none.peer.pid, -1);
}

// The owner watch's question: the caller's process is held, and known to
// have ended once it exits, whoever takes its pid later.
TEST(SocketPeer, TheCallersProcessIsHeld) {
  khtest::TempDir dir("peer");
  const std::string path = dir / "s.sock";
  auto l = linsys::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    auto c = linsys::DialUnix(path, 2s);
    char b = 0;
    (void)!::read(go[0], &b, 1);  // until the server has asked
    ::_exit(c ? 0 : 1);
  }
  ::close(go[0]);
  // Whatever fails, the child ends and is reaped.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  auto s = (*l)->accept();
  ASSERT_TRUE(s) << s.error().message();
  for (auto way : {linsys::PidfdWay::peerSocket, linsys::PidfdWay::pidOnly}) {
    const PeerOutcome got = socketPeerOf(**s, way);
    ASSERT_TRUE(got.status) << got.status.error().message();
    ASSERT_TRUE(got.peer.process);
    EXPECT_EQ(got.peer.pid, child);
    EXPECT_TRUE(got.peer.process->alive());
    if (way == linsys::PidfdWay::pidOnly) {
      ::close(go[1]);
      int ws = 0;
      ASSERT_EQ(::waitpid(child, &ws, 0), child);
      reap.pid = -1;
      EXPECT_FALSE(got.peer.process->alive());
    }
  }
}

}  // namespace
}  // namespace kh
