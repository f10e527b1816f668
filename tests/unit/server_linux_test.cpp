// The Linux server's caller, from the kernel.
#include "service/server_linux.h"

#include <gtest/gtest.h>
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
  }
  // Anything but a Unix socket connection names no one.
  khtest::MemStream mem;
  const PeerOutcome none = socketPeerOf(mem);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "不是 Unix 套接字连接");
  EXPECT_EQ(none.peer.uid, -1);
  EXPECT_EQ(none.peer.pid, -1);
}

}  // namespace
}  // namespace kh
