// The TCP dial tests of both platforms. Included inside the platform's test
// namespace, after gtest, <chrono>, <optional> and <string>, once it has
// defined Family, Bound and bindLoopback(family, port, backlog) over its own
// sockets, with its DialTcp and TcpPort in scope.
#pragma once

using namespace std::chrono_literals;
using std::chrono::steady_clock;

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
  // A listener that never accepts: once its queue is full, a connect is
  // either refused (Windows) or never answered (Linux, and Wine on it,
  // drops it).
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
