// TCP connects with a time limit against real loopback sockets (Linux).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "linsys/fd.h"
#include "linsys/tcp.h"

namespace kh::linsys {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

enum class Family { v4, v6 };

// A socket bound to the loopback address of family, listening with backlog
// when it is set; port 0 lets the system choose.
struct Bound {
  Fd s;
  uint16_t port = 0;
};

std::optional<Bound> bindLoopback(Family f, uint16_t port, std::optional<int> backlog) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (f == Family::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  Bound b{Fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP))};
  if (!b.s) return std::nullopt;
  // IPv6 alone, so a dial that reaches it did not go through IPv4.
  const int v6only = 1;
  if (f == Family::v6 &&
      setsockopt(b.s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
    return std::nullopt;
  if (bind(b.s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (getsockname(b.s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  b.port = ntohs(f == Family::v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (backlog && listen(b.s.get(), *backlog) != 0) return std::nullopt;
  return b;
}

double msSince(steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count();
}

TEST(TcpDial, TakesWhatListens) {
  const struct Case {
    const char* host;
    Family listener;
  } cases[] = {
      {"127.0.0.1", Family::v4},
      {"localhost", Family::v4},
      {"LocalHost", Family::v4},
      {"", Family::v4},                  // ":9090" in a configuration
      {"::ffff:127.0.0.1", Family::v4},  // dialled as IPv4, where Go listens
      {"::1", Family::v6},
      {"[::1]", Family::v6},
      {"localhost", Family::v6},  // nothing on 127.0.0.1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::optional<Bound> l = bindLoopback(c.listener, 0, SOMAXCONN);
    ASSERT_TRUE(l);
    Status st = DialTcp(c.host, l->port, 5s);
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST(TcpDial, FailsOnAClosedPortWithinTheLimit) {
  // Bound without listening, on both families, so the port stays closed and
  // no one else can take it while the test runs.
  std::optional<Bound> v4, v6;
  for (int i = 0; i < 20 && !v6; ++i) {
    v4 = bindLoopback(Family::v4, 0, std::nullopt);
    ASSERT_TRUE(v4);
    v6 = bindLoopback(Family::v6, v4->port, std::nullopt);
  }
  ASSERT_TRUE(v6);
  constexpr auto kLimit = 2s;
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto t0 = steady_clock::now();
    Status st = DialTcp(host, v4->port, kLimit);
    EXPECT_FALSE(st);
    EXPECT_LT(msSince(t0), 2500.0);
  }
}

TEST(TcpDial, AConnectNobodyTakesEndsAtTheLimit) {
  // A listener that never accepts: once its queue is full, Linux drops a
  // connect unanswered.
  std::optional<Bound> l = bindLoopback(Family::v4, 0, 1);
  ASSERT_TRUE(l);
  constexpr auto kLimit = 300ms;
  std::optional<Error> failed;
  for (int i = 0; i < 16 && !failed; ++i) {
    const auto t0 = steady_clock::now();
    Status st = DialTcp("127.0.0.1", l->port, kLimit);
    const double took = msSince(t0);
    EXPECT_LT(took, 1300.0);
    if (st) continue;
    failed = st.error();
    if (st.error().is(ErrorKind::Timeout)) {
      EXPECT_GE(took, 250.0);
    }
  }
  ASSERT_TRUE(failed) << "every connect was taken";
}

TEST(TcpDial, RefusesWhatIsNoAddressWithoutLookingItUp) {
  for (const char* host : {"example.com", "localhost.", "1.2.3", "[::1", "::1]", "127.0.0.1:80",
                           "fe80::1%eth0", "[]"}) {
    SCOPED_TRACE(host);
    const auto t0 = steady_clock::now();
    Status st = DialTcp(host, 80, 10s);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("不是 IP 地址"), std::string::npos) << st.error().message();
    EXPECT_LT(msSince(t0), 1000.0);
  }
}

TEST(TcpDial, PortsAsTheListenerTakesThem) {
  const struct {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"9090", 9090},     {"09090", 9090},      {"65535", 65535},
      {"http", 80},       {"0", std::nullopt},  {"65536", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"no-such-service", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TcpPort(c.text), c.port);
  }
}

}  // namespace
}  // namespace kh::linsys
