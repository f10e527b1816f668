#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "linsys/fd.h"
#include "linsys/notify.h"
#include "temp_dir.h"

namespace kh::linsys {
namespace {

// A datagram socket bound to name ("@…" abstract), as the service manager
// listens.
Fd listenAt(const std::string& name) {
  Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@')
    a.sun_path[0] = '\0';
  else
    ++len;
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) return Fd();
  return s;
}

TEST(Notify, OneDatagramToTheNamedSocket) {
  khtest::TempDir dir("notify");
  for (const std::string& name :
       {dir / "notify.sock", "@kh-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Fd s = listenAt(name);
    ASSERT_TRUE(s);
    ASSERT_TRUE(NotifyServiceManager("READY=1", [&](const char*) { return name.c_str(); }));
    char buf[64];
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  }
}

TEST(Notify, NothingAskedIsNoError) {
  EXPECT_TRUE(NotifyServiceManager("READY=1", [](const char*) { return nullptr; }));
  EXPECT_TRUE(NotifyServiceManager("READY=1", [](const char*) { return ""; }));
  const auto relative = NotifyServiceManager("READY=1", [](const char*) { return "notify"; });
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "NOTIFY_SOCKET 不是路径也不是 @ 开头的名字：notify");
  // A manager that went away: the sender learns it.
  EXPECT_FALSE(NotifyServiceManager("READY=1", [](const char*) { return "/nonexistent/x"; }));
}

}  // namespace
}  // namespace kh::linsys
