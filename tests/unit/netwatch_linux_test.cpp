// The Linux half of netwatch: which route is the default network, and the
// route messages it is read from.
#include "cmd/netwatch_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/ip.h"
#include "base/sync.h"
#include "linsys/fd.h"
#include "linsys/route_watch.h"
#include "linux_run.h"
#include "net_namespace.h"
#include "netlink_messages.h"

namespace kh {
namespace {

std::string addr(std::string_view text) {
  auto a = parseIp(text);
  EXPECT_TRUE(a) << text;
  if (!a) return {};
  return std::string(reinterpret_cast<const char*>(a->bytes.data()), a->v4 ? 4 : 16);
}

linsys::Route route(int oif, std::string_view gw, uint32_t metric = 0,
                    uint32_t table = RT_TABLE_MAIN) {
  linsys::Route r;
  r.family = gw.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  r.table = table;
  r.type = RTN_UNICAST;
  r.priority = metric;
  r.hops.push_back({oif, gw.empty() ? std::string() : addr(gw), 0});
  return r;
}

linsys::Link link(int index, std::string name, std::string kind = "",
                  unsigned flags = IFF_UP | IFF_RUNNING) {
  linsys::Link l;
  l.index = index;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.flags = flags;
  return l;
}

TEST(NetwatchLinux, TheMainTablesDefaultRouteIsTheNetwork) {
  const std::vector<linsys::Link> links = {
      link(1, "lo", "", IFF_UP | IFF_RUNNING | IFF_LOOPBACK),
      link(2, "eth0"),
      link(3, "wlan0"),
      link(4, "tun0", "tun"),
      link(5, "Kestrune", "tun"),
      link(6, "down0", "", IFF_UP),  // no carrier
      link(7, "off0", "", 0),
      link(8, "tun9", "tun"),  // persistent: another program's
      link(9, "wg0", "wireguard"),
  };
  std::vector<linsys::Link> withPersistent = links;
  withPersistent[7].persistent = true;

  linsys::Route host = route(2, "192.0.2.1", 0);
  host.dstLen = 24;
  linsys::Route blackhole = route(2, "", 0);
  blackhole.type = RTN_BLACKHOLE;
  linsys::Route linkDown = route(2, "192.0.2.1", 0);
  linkDown.hops[0].flags = RTNH_F_LINKDOWN;
  linsys::Route multipath = route(7, "10.7.0.1", 0);
  multipath.hops.push_back({3, addr("10.3.0.1"), 0});
  linsys::Route viaObject = route(2, "192.0.2.1", 0);
  viaObject.hops.clear();  // RTA_NH_ID: no interface of its own

  struct Case {
    const char* what;
    std::vector<linsys::Route> v4, v6;
    std::string name, gateway;  // empty name: offline
  } cases[] = {
      {"nothing", {}, {}, "", ""},
      {"one default route", {route(2, "192.0.2.1")}, {}, "eth0", "192.0.2.1"},
      {"lower metric wins",
       {route(3, "10.3.0.1", 600), route(2, "192.0.2.1", 100)},
       {},
       "eth0",
       "192.0.2.1"},
      {"equal metrics: the first listed",
       {route(3, "10.3.0.1", 100), route(2, "192.0.2.1", 100)},
       {},
       "wlan0",
       "10.3.0.1"},
      {"IPv4 before IPv6 whatever the metrics",
       {route(3, "10.3.0.1", 1000)},
       {route(2, "fe80::1", 1)},
       "wlan0",
       "10.3.0.1"},
      {"IPv6 alone", {}, {route(2, "fe80::1", 1024)}, "eth0", "fe80::1"},
      {"sing-box's table never counts", {route(2, "192.0.2.1", 0, 2022)}, {}, "", ""},
      {"nor another table", {route(2, "192.0.2.1", 0, 100)}, {}, "", ""},
      {"sing-box's TUN never counts", {route(4, "172.19.0.1"), route(5, "172.19.0.1")}, {}, "", ""},
      {"past the TUN, the next one",
       {route(4, "", 0), route(2, "192.0.2.1", 500)},
       {},
       "eth0",
       "192.0.2.1"},
      {"no carrier, down or loopback never count",
       {route(6, "10.6.0.1"), route(7, "10.7.0.1"), route(1, "127.0.0.1")},
       {},
       "",
       ""},
      {"a route the kernel marks link-down", {linkDown}, {}, "", ""},
      {"only default routes", {host}, {}, "", ""},
      {"only unicast ones", {blackhole}, {}, "", ""},
      {"a device route without a gateway", {route(9, "")}, {}, "wg0", ""},
      {"multipath: its first live hop", {multipath}, {}, "wlan0", "10.3.0.1"},
      {"a route through a nexthop object names no link", {viaObject}, {}, "", ""},
      {"an unknown interface", {route(42, "192.0.2.1")}, {}, "", ""},
      {"an unspecified gateway is none", {route(2, "0.0.0.0")}, {}, "eth0", ""},
  };
  for (const auto& c : cases) {
    const NetState s = chooseDefaultRoute(c.v4, c.v6, links);
    EXPECT_EQ(s.Online, !c.name.empty()) << c.what;
    EXPECT_EQ(s.Name, c.name) << c.what;
    EXPECT_EQ(s.Gateway, c.gateway) << c.what;
    EXPECT_EQ(s.ID.size(), c.name.empty() ? 0u : 16u) << c.what;
  }
  // A persistent TUN is not sing-box's: its default route counts.
  EXPECT_EQ(chooseDefaultRoute({route(8, "10.8.0.1")}, {}, withPersistent).Name, "tun9");
}

TEST(NetwatchLinux, IdNamesLinkGatewayAndIndex) {
  const std::vector<linsys::Link> links = {link(2, "eth0"), link(3, "eth1")};
  const NetState s = chooseDefaultRoute({route(2, "192.0.2.1")}, {}, links);
  EXPECT_EQ(s.ID, netID("eth0", "192.0.2.1", 2));
  EXPECT_EQ(chooseDefaultRoute({route(2, "192.0.2.1")}, {}, links), s);
  EXPECT_NE(chooseDefaultRoute({route(2, "192.0.2.254")}, {}, links).ID, s.ID);
  std::vector<linsys::Link> renumbered = {link(12, "eth0")};
  EXPECT_NE(chooseDefaultRoute({route(12, "192.0.2.1")}, {}, renumbered).ID, s.ID);
}

// ---- Route messages as the kernel writes them ----

using khtest::attr;
using khtest::bytes;
using khtest::put;

std::string routeHeader(uint8_t family, uint8_t table, uint8_t dstLen = 0, unsigned flags = 0) {
  rtmsg h{};
  h.rtm_family = family;
  h.rtm_table = table;
  h.rtm_type = RTN_UNICAST;
  h.rtm_dst_len = dstLen;
  h.rtm_flags = flags;
  return bytes(h);
}

TEST(NetwatchLinux, RouteMessages) {
  std::string single = routeHeader(AF_INET, RT_TABLE_MAIN, 0, RTNH_F_LINKDOWN);
  attr(single, RTA_TABLE, bytes(uint32_t{RT_TABLE_MAIN}));
  attr(single, RTA_PRIORITY, bytes(uint32_t{100}));
  attr(single, RTA_GATEWAY, addr("192.0.2.1"));
  attr(single, RTA_OIF, bytes(uint32_t{2}));
  Result<linsys::Route> r = linsys::ParseRoute(single);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->family, AF_INET);
  EXPECT_EQ(r->table, uint32_t{RT_TABLE_MAIN});
  EXPECT_EQ(r->priority, 100u);
  EXPECT_EQ(r->dstLen, 0);
  ASSERT_EQ(r->hops.size(), 1u);
  EXPECT_EQ(r->hops[0].oif, 2);
  EXPECT_EQ(r->hops[0].gateway, addr("192.0.2.1"));
  EXPECT_EQ(r->hops[0].flags, unsigned{RTNH_F_LINKDOWN});

  // Tables past 255 only in RTA_TABLE; the header says 252.
  std::string table2022 = routeHeader(AF_INET6, RT_TABLE_COMPAT, 0);
  attr(table2022, RTA_TABLE, bytes(uint32_t{2022}));
  attr(table2022, RTA_OIF, bytes(uint32_t{5}));
  r = linsys::ParseRoute(table2022);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->table, 2022u);

  std::string multi = routeHeader(AF_INET, RT_TABLE_MAIN);
  std::string hops;
  for (const auto& [oif, gw, flags] :
       {std::tuple{3, "10.3.0.1", unsigned{RTNH_F_DEAD}}, std::tuple{4, "10.4.0.1", 0u}}) {
    std::string gwAttr;
    attr(gwAttr, RTA_GATEWAY, addr(gw));
    rtnexthop nh{};
    nh.rtnh_len = static_cast<uint16_t>(sizeof nh + gwAttr.size());
    nh.rtnh_flags = static_cast<uint8_t>(flags);
    nh.rtnh_ifindex = oif;
    put(hops, nh);
    hops += gwAttr;
  }
  attr(multi, RTA_MULTIPATH, hops);
  r = linsys::ParseRoute(multi);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hops.size(), 2u);
  EXPECT_EQ(r->hops[0].oif, 3);
  EXPECT_EQ(r->hops[0].flags, unsigned{RTNH_F_DEAD});
  EXPECT_EQ(r->hops[1].oif, 4);
  EXPECT_EQ(r->hops[1].gateway, addr("10.4.0.1"));

  std::string object = routeHeader(AF_INET, RT_TABLE_MAIN);
  attr(object, RTA_NH_ID, bytes(uint32_t{7}));
  r = linsys::ParseRoute(object);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->hops.empty());

  // Cut short: the header, an attribute, a multipath entry.
  EXPECT_FALSE(linsys::ParseRoute(single.substr(0, 6)));
  EXPECT_FALSE(linsys::ParseRoute(single.substr(0, single.size() - 2)));
  std::string badHop = routeHeader(AF_INET, RT_TABLE_MAIN);
  rtnexthop nh{};
  nh.rtnh_len = 64;  // past its attribute
  attr(badHop, RTA_MULTIPATH, bytes(nh));
  EXPECT_FALSE(linsys::ParseRoute(badHop));
}

// ---- Notifications, for real in a network namespace of a child's own ----

using khtest::inNetNamespace;

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return khtest::runProgram(args).status == 0;
}

TEST(NetwatchLinux, NotificationsCountOnlyWhatCanMoveTheMainDefaultRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string got = inNetNamespace([](std::string& out) {
    Result<linsys::RouteEvents> ev = linsys::RouteEvents::Open();
    if (!ev) {
      out = "ERR " + ev.error().message();
      return;
    }
    // What arrives within a moment after a step, drained.
    auto after = [&](const char* what, std::vector<std::string> args) {
      if (!ip(std::move(args))) {
        out += std::string(what) + " ip failed\n";
        return;
      }
      bool moved = false;
      pollfd p{ev->fd(), POLLIN, 0};
      while (::poll(&p, 1, 300) > 0) {
        Result<bool> d = ev->Drain();
        if (!d) {
          out += std::string(what) + " ERR " + d.error().message() + "\n";
          return;
        }
        moved = moved || *d;
      }
      out += std::string(what) + (moved ? " counts\n" : " does not\n");
    };
    after("link", {"link", "add", "kh0", "type", "veth", "peer", "name", "kh1"});
    after("up", {"link", "set", "kh0", "up"});
    after("table 2022", {"route", "add", "default", "dev", "kh0", "table", "2022"});
    after("table 100", {"-6", "route", "add", "2001:db8::/32", "dev", "kh0", "table", "100"});
    after("main", {"route", "add", "default", "dev", "kh0"});
    after("main IPv6", {"-6", "route", "add", "2001:db8::/32", "dev", "kh0"});

    // The watch calls back on its own thread, and not after its end.
    Event called;
    {
      Result<std::unique_ptr<linsys::RouteWatch>> w =
          linsys::RouteWatch::Start([&called] { called.fire(); });
      if (!w) {
        out += "ERR " + w.error().message() + "\n";
        return;
      }
      ip({"route", "del", "default", "dev", "kh0"});
      out += called.wait(std::chrono::seconds(5)) ? "watch called\n" : "watch silent\n";
    }
  });
  EXPECT_EQ(got,
            "link counts\n"
            "up counts\n"
            "table 2022 does not\n"
            "table 100 does not\n"
            "main counts\n"
            "main IPv6 counts\n"
            "watch called\n");
}

}  // namespace
}  // namespace kh
