#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core_linux.h"
#include "linsys/fd.h"
#include "linsys/rtnetlink.h"
#include "net_namespace.h"
#include "netlink_messages.h"

namespace kh::linsys {
namespace {

// ---- Messages as the kernel writes them ----

using khtest::attr;
using khtest::bytes;
using khtest::put;

std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

// A rule's message: tables past 255 only in FRA_TABLE, as the kernel puts
// them; smaller ones in the header alone.
std::string ruleMessage(uint8_t family, uint32_t priority, uint32_t table,
                        uint8_t action = FR_ACT_TO_TBL) {
  fib_rule_hdr h{};
  h.family = family;
  h.action = action;
  h.table = static_cast<uint8_t>(table > 255 ? RT_TABLE_COMPAT : table);
  std::string m;
  put(m, h);
  if (priority != 0) attr(m, FRA_PRIORITY, bytes(priority));
  if (table > 255) attr(m, FRA_TABLE, bytes(table));
  return m;
}

std::string linkMessage(int index, std::string_view name, std::string_view kind, int persist) {
  ifinfomsg h{};
  h.ifi_index = index;
  std::string m;
  put(m, h);
  attr(m, IFLA_IFNAME, cstr(name));
  if (!kind.empty()) {
    std::string info;
    attr(info, IFLA_INFO_KIND, cstr(kind));
    if (persist >= 0) {
      std::string data;
      attr(data, IFLA_TUN_PERSIST, std::string(1, static_cast<char>(persist)));
      attr(info, IFLA_INFO_DATA | NLA_F_NESTED, data);
    }
    attr(m, IFLA_LINKINFO | NLA_F_NESTED, info);
  }
  return m;
}

// ---- Which rules are sing-box's ----

TEST(RtNetlink, SingBoxRulesAreItsRangeAndItsTableNeverTheSystemsOwn) {
  struct Row {
    uint32_t priority, table;
    bool ours;
  };
  const Row rows[] = {
      {8999, 0, false},     {9000, 0, true},      {9005, 0, true},     {9010, 0, true},
      {9011, 0, false},     {9000, 2022, true},   {9005, 100, true},   {9011, 100, false},
      {8999, 100, false},   {32765, 2022, true},  {1, 2022, true},     {9011, 2023, false},
      {0, 255, false},      {32766, 254, false},  {32767, 253, false}, {0, 2022, false},
      {32766, 2022, false}, {32767, 2022, false}, {9005, 254, false},  {9005, 253, false},
      {9005, 255, false},   {9000, 254, false},   {100, 254, false},   {9010, 100, true},
  };
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    for (const Row& r : rows) {
      Result<RouteRule> parsed = ParseRule(ruleMessage(family, r.priority, r.table));
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->family, family);
      EXPECT_EQ(parsed->priority, r.priority);
      EXPECT_EQ(parsed->table, r.table);
      EXPECT_EQ(IsSingBoxRule(parsed->priority, parsed->table), r.ours)
          << "family " << int{family} << " priority " << r.priority << " table " << r.table;
    }
  }
}

TEST(RtNetlink, ParseRejectsMessagesCutShort) {
  const std::string rule = ruleMessage(AF_INET, 9000, 2022);
  const std::string link = linkMessage(3, "tun0", "tun", 0);
  EXPECT_FALSE(ParseRule(rule.substr(0, 4)));                // the header
  EXPECT_FALSE(ParseRule(rule.substr(0, rule.size() - 2)));  // the last attribute
  EXPECT_FALSE(ParseLink(link.substr(0, 8)));
  EXPECT_FALSE(ParseLink(link.substr(0, link.size() - 3)));
}

// Of any name, since the configuration may choose one: who holds it tells
// whose it is, and the clean-up asks that.
TEST(RtNetlink, SingBoxTunIsANonPersistentTun) {
  struct Row {
    std::string name, kind;
    int persist;  // -1: the kernel does not say
    bool ours;
  };
  const Row rows[] = {
      {"tun0", "tun", 0, true},    {"tun0", "tun", -1, true},     {"kestrune0", "tun", 0, true},
      {"tun0", "tun", 1, false},   {"kestrune", "tun", 1, false}, {"tun0", "dummy", -1, false},
      {"tun0", "veth", -1, false}, {"tun0", "", -1, false},
  };
  for (const Row& r : rows) {
    Result<Link> l = ParseLink(linkMessage(7, r.name, r.kind, r.persist));
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->index, 7);
    EXPECT_EQ(l->name, r.name);
    EXPECT_EQ(l->kind, r.kind);
    EXPECT_EQ(l->persistent.has_value(), r.persist >= 0 && r.kind == "tun");
    EXPECT_EQ(IsSingBoxTun(*l), r.ours) << r.name << " " << r.kind << " persist " << r.persist;
  }
}

// ---- For real, in a network namespace of a child's own ----

using khtest::inNetNamespace;

Status addRule(RtNetlink& nl, uint8_t family, uint32_t priority, uint32_t table,
               uint8_t action = FR_ACT_TO_TBL, uint8_t srcLen = 0) {
  std::string m = ruleMessage(family, priority, table, action);
  if (srcLen != 0) {
    // The sing-box-like second rule of one priority: from its TUN's subnet.
    reinterpret_cast<fib_rule_hdr*>(m.data())->src_len = srcLen;
    const unsigned char v4[4] = {172, 19, 0, 0};
    attr(m, FRA_SRC, std::string(reinterpret_cast<const char*>(v4), 4));
  }
  if (table != 0 && table <= 255) attr(m, FRA_TABLE, bytes(table));
  return nl.Request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, m, "RTM_NEWRULE");
}

// A veth pair, one end named like sing-box's TUN.
Status addVeth(RtNetlink& nl, std::string_view name, std::string_view peer) {
  ifinfomsg h{};
  std::string m;
  put(m, h);
  attr(m, IFLA_IFNAME, cstr(name));
  std::string peerMsg;
  put(peerMsg, h);
  attr(peerMsg, IFLA_IFNAME, cstr(peer));
  std::string data;
  attr(data, VETH_INFO_PEER, peerMsg);
  std::string info;
  attr(info, IFLA_INFO_KIND, cstr("veth"));
  attr(info, IFLA_INFO_DATA, data);
  attr(m, IFLA_LINKINFO, info);
  return nl.Request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, m, "RTM_NEWLINK");
}

// A TUN that lives while the descriptor does, as sing-box's; persistent ones
// outlive it, as `ip tuntap add` makes them.
Fd openTun(std::string_view name, bool persist) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return fd;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return Fd();
  if (persist && ::ioctl(fd.get(), TUNSETPERSIST, 1) != 0) return Fd();
  return fd;
}

// A process of uid that holds the TUN name open, as sing-box does, until
// release is closed.
struct TunHolder {
  pid_t pid = -1;
  Fd release;
  ~TunHolder() {
    release.reset();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

bool holdTun(TunHolder& h, std::string_view name, uid_t uid) {
  int gate[2], ready[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return false;
  Fd gateRd(gate[0]);
  h.release.reset(gate[1]);
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  Fd readyRd(ready[0]), readyWr(ready[1]);
  h.pid = ::fork();
  if (h.pid == 0) {
    h.release.reset();
    Fd tun = openTun(name, false);
    // Dumpable again after the change of user, as sing-box is after its
    // exec, so that a clean-up as another user can see its descriptors.
    if (!tun || ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(1);
    (void)!::write(readyWr.get(), "x", 1);
    char c;
    (void)!::read(gateRd.get(), &c, 1);
    ::_exit(0);
  }
  readyWr.reset();
  char c;
  return h.pid > 0 && ::read(readyRd.get(), &c, 1) == 1;
}

// What is left: one line per rule ("4 9011 100") and per link.
void describe(RtNetlink& nl, std::string& out) {
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    Result<std::vector<RouteRule>> rules = nl.Rules(family);
    if (!rules) {
      out += "ERR " + rules.error().message() + "\n";
      continue;
    }
    for (const RouteRule& r : *rules)
      out += std::to_string(family == AF_INET6 ? 6 : 4) + " " + std::to_string(r.priority) + " " +
             std::to_string(r.table) + "\n";
  }
  Result<std::vector<Link>> links = nl.Links();
  if (!links) out += "ERR " + links.error().message() + "\n";
  for (const Link& l : links ? *links : std::vector<Link>{}) out += "link " + l.name + "\n";
}

// sing-box's leftovers next to what is not its own; the clean-up runs in
// the child as root or, with drop set, as nobody (no CAP_NET_ADMIN).
std::string cleanUpInNamespace(bool drop) {
  return inNetNamespace([drop](std::string& out) {
    Result<RtNetlink> nl = RtNetlink::Open();
    if (!nl) {
      out = "ERR " + nl.error().message();
      return;
    }
    const struct {
      uint8_t family;
      uint32_t priority, table;
      uint8_t action, srcLen;
    } rules[] = {
        // sing-box's
        {AF_INET, 9000, 2022, FR_ACT_TO_TBL, 0},
        {AF_INET, 9000, 2022, FR_ACT_TO_TBL, 30},
        {AF_INET, 9005, 0, FR_ACT_UNREACHABLE, 0},
        {AF_INET, 9010, 0, FR_ACT_NOP, 0},
        {AF_INET6, 9001, 2022, FR_ACT_TO_TBL, 0},
        {AF_INET6, 32765, 2022, FR_ACT_TO_TBL, 0},
        // not
        {AF_INET, 8999, 100, FR_ACT_TO_TBL, 0},
        {AF_INET, 9003, RT_TABLE_MAIN, FR_ACT_TO_TBL, 0},
        {AF_INET, 9011, 100, FR_ACT_TO_TBL, 0},
        {AF_INET, 9011, 0, FR_ACT_UNREACHABLE, 0},
        {AF_INET6, 9011, 100, FR_ACT_TO_TBL, 0},
        // sing-box's, after another program's of the same priority: only
        // this one goes.
        {AF_INET, 8999, 2022, FR_ACT_TO_TBL, 0},
    };
    for (const auto& r : rules) {
      if (Status st = addRule(*nl, r.family, r.priority, r.table, r.action, r.srcLen); !st) {
        out = "ERR " + st.error().message();
        return;
      }
    }
    // sing-box's user here is nobody: its TUNs are the ones nobody holds
    // alone, whatever their names (kh-sing: a configured interface_name).
    TunHolder singTun, configured, namesake;
    Fd persistent = openTun("tun7", true);
    persistent.reset();
    if (!holdTun(singTun, "tun0", 65534) || !holdTun(configured, "kh-sing", 65534) ||
        !holdTun(namesake, "tun1", 0) || !addVeth(*nl, "tun3", "kh-peer")) {
      out = "ERR links";
      return;
    }
    if (drop && ::setresuid(65534, 65534, 65534) != 0) {
      out = "ERR setresuid";
      return;
    }
    LinuxCoreOptions opts;
    opts.user = "nobody";
    linuxCoreSystem(opts)->cleanNetwork([&](std::string_view line) {
      out += "log ";
      out += line;
      out += "\n";
    });
    describe(*nl, out);
  });
}

TEST(RtNetlink, CleanUpRemovesExactlySingBoxsRulesAndTun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(cleanUpInNamespace(false),
            "log 删了 sing-box 留下的路由规则（IPv4，优先级 8999，查表 2022）\n"
            "log 删了 sing-box 留下的路由规则（IPv4，优先级 9000，查表 2022）\n"
            "log 删了 sing-box 留下的路由规则（IPv4，优先级 9000，查表 2022）\n"
            "log 删了 sing-box 留下的路由规则（IPv4，优先级 9005）\n"
            "log 删了 sing-box 留下的路由规则（IPv4，优先级 9010）\n"
            "log 删了 sing-box 留下的路由规则（IPv6，优先级 9001，查表 2022）\n"
            "log 删了 sing-box 留下的路由规则（IPv6，优先级 32765，查表 2022）\n"
            "log 删了 sing-box 留下的网卡「tun0」\n"
            "log 删了 sing-box 留下的网卡「kh-sing」\n"
            "4 0 255\n4 8999 100\n4 9003 254\n4 9011 100\n4 9011 0\n4 32766 254\n4 32767 253\n"
            "6 0 255\n6 9011 100\n6 32766 254\n"
            "link lo\nlink tun7\nlink tun1\nlink kh-peer\nlink tun3\n");
}

TEST(RtNetlink, CleanUpWithoutTheRightLogsEachFailureAndGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string denied = "失败：RTM_DELRULE：Operation not permitted\n";
  EXPECT_EQ(
      cleanUpInNamespace(true),
      "log 删路由规则（IPv4，优先级 8999，查表 2022）" + denied +
          "log 删路由规则（IPv4，优先级 9000，查表 2022）" + denied +
          "log 删路由规则（IPv4，优先级 9000，查表 2022）" + denied +
          "log 删路由规则（IPv4，优先级 9005）" + denied + "log 删路由规则（IPv4，优先级 9010）" +
          denied + "log 删路由规则（IPv6，优先级 9001，查表 2022）" + denied +
          "log 删路由规则（IPv6，优先级 32765，查表 2022）" + denied +
          "log 删网卡「tun0」失败：RTM_DELLINK：Operation not permitted\n"
          "log 删网卡「kh-sing」失败：RTM_DELLINK：Operation not permitted\n"
          "4 0 255\n4 8999 100\n4 8999 2022\n4 9000 2022\n4 9000 2022\n4 9003 254\n"
          "4 9005 0\n"
          "4 9010 0\n4 9011 100\n4 9011 0\n4 32766 254\n4 32767 253\n"
          "6 0 255\n6 9001 2022\n6 9011 100\n6 32765 2022\n6 32766 254\n"
          "link lo\nlink tun7\nlink tun0\nlink kh-sing\nlink tun1\nlink kh-peer\nlink tun3\n");
}

// Far more than one datagram holds: every rule comes back, in order, and
// the clean-up keeps them all.
TEST(RtNetlink, LargeDumpsComeBackWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  constexpr uint32_t kRules = 3000;
  const std::string got = inNetNamespace([](std::string& out) {
    Result<RtNetlink> nl = RtNetlink::Open();
    if (!nl) {
      out = "ERR " + nl.error().message();
      return;
    }
    for (uint32_t i = 0; i < kRules; ++i) {
      if (Status st = addRule(*nl, AF_INET, 10000 + i, 100); !st) {
        out = "ERR " + st.error().message();
        return;
      }
    }
    linuxCoreSystem({})->cleanNetwork([&](std::string_view line) {
      out += "log ";
      out += line;
      out += "\n";
    });
    Result<std::vector<RouteRule>> rules = nl->Rules(AF_INET);
    if (!rules) {
      out += "ERR " + rules.error().message();
      return;
    }
    uint32_t want = 10000;
    for (const RouteRule& r : *rules) {
      if (r.priority == 0 || r.priority >= 32766) continue;
      if (r.priority != want++ || r.table != 100) out += "wrong " + std::to_string(r.priority);
    }
    out += "rules " + std::to_string(want - 10000) + " of " + std::to_string(rules->size());
  });
  EXPECT_EQ(got, "rules 3000 of 3003");
}

}  // namespace
}  // namespace kh::linsys
