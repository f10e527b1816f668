#include "base/ip.h"

#include <gtest/gtest.h>

namespace kh {
namespace {

TEST(Ip, ParsesLiteralsAsNetipDoes) {
  struct Case {
    std::string_view text;
    bool ok;
    bool v4 = false;
    bool loopback = false;
  } cases[] = {
      {"127.0.0.1", true, true, true},
      {"127.255.1.2", true, true, true},
      {"0.0.0.0", true, true, false},
      {"255.255.255.255", true, true, false},
      {"192.168.1.2", true, true, false},
      {"128.0.0.1", true, true, false},
      {"::1", true, false, true},
      {"0:0:0:0:0:0:0:1", true, false, true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, false, true},
      {"::", true, false, false},
      {"::2", true, false, false},
      {"1::", true, false, false},
      {"fe80::1", true, false, false},
      {"FE80::AbCd", true, false, false},
      {"::ffff:127.0.0.1", true, false, true},
      {"::FFFF:127.1.2.3", true, false, true},
      {"::ffff:7f00:1", true, false, true},
      {"::ffff:10.0.0.1", true, false, false},
      {"::127.0.0.1", true, false, false},  // IPv4-compatible, not mapped
      {"0:0:0:0:0:ffff:127.0.0.1", true, false, true},
      {"1:2:3:4:5:6:1.2.3.4", true, false, false},
      {"1:2:3:4:5:6:7:8", true, false, false},
      // Not addresses.
      {"", false},
      {"localhost", false},
      {"127.0.0", false},
      {"127.0.0.1.", false},
      {"127.0.0.1.5", false},
      {"127.00.0.1", false},
      {"0127.0.0.1", false},
      {"127.0.0.256", false},
      {"127..0.1", false},
      {".127.0.0.1", false},
      {"127.0.0.1 ", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:80", false},
      {"1e2.0.0.1", false},
      {"::1%1", false},
      {"fe80::1%eth0", false},
      {"%1", false},
      {"[::1]", false},
      {"::1/128", false},
      {":::1", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8::", false},  // "::" standing for no group
      {"::1:2:3:4:5:6:7:8", false},
      {"12345::1", false},
      {"1:", false},
      {":1", false},
      {"g::1", false},
      {"1:2:3:4:5:1.2.3.4", false},  // embedded IPv4 in the wrong place
      {"::ffff:127.0.0", false},
      {"::ffff:127.0.0.01", false},
      {"::1.2.3.4:5", false},
  };
  for (const auto& c : cases) {
    std::optional<IpAddr> a = parseIp(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->v4, c.v4) << c.text;
    EXPECT_EQ(a->isLoopback(), c.loopback) << c.text;
  }
}

TEST(Ip, ExpandsCompressionToTheRightBytes) {
  auto a = parseIp("1:2::7:8");
  ASSERT_TRUE(a);
  const std::array<uint8_t, 16> want{0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8};
  EXPECT_EQ(a->bytes, want);
  auto m = parseIp("::ffff:1.2.3.4");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isV4Mapped());
  EXPECT_EQ(m->bytes[12], 1);
  EXPECT_EQ(m->bytes[15], 4);
  auto v4 = parseIp("10.20.30.40");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->bytes[0], 10);
  EXPECT_EQ(v4->bytes[3], 40);
}

TEST(Ip, SplitsHostAndPortAsGoDoes) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host = "";
    std::string_view port = "";
  } cases[] = {
      {"127.0.0.1:9090", true, "127.0.0.1", "9090"},
      {"localhost:80", true, "localhost", "80"},
      {"[::1]:9090", true, "::1", "9090"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {":9090", true, "", "9090"},
      {"127.0.0.1:", true, "127.0.0.1", ""},
      {"[::1]:", true, "::1", ""},
      {"[]:1", true, "", "1"},
      {"a:b", true, "a", "b"},
      {"127.0.0.1", false},
      {"", false},
      {"::1", false},       // several colons without brackets
      {"::1:9090", false},  //
      {"[::1]", false},     // no port
      {"[::1]9090", false},
      {"[::1]:80:90", false},
      {"[::1:80", false},
      {"::1]:80", false},
      {"a[b]:80", false},
      {"[a]b]:80", false},
      {"[a[b]:80", false},
      {"[a]:8]0", false},
  };
  for (const auto& c : cases) {
    std::optional<HostPort> hp = splitHostPort(c.text);
    ASSERT_EQ(hp.has_value(), c.ok) << c.text;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace kh
