// Routing rules, routes and links over a NETLINK_ROUTE socket: listed by
// dumps, deleted one at a time with the kernel's answer checked, in the
// network namespace of the thread that opened the socket; and the kernel's
// route and link notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "linsys/fd.h"

namespace kh::linsys {

// One routing rule as the kernel dumped it.
struct RouteRule {
  uint8_t family = 0;     // AF_INET or AF_INET6
  uint32_t priority = 0;  // FRA_PRIORITY (0 when absent, as for the local rule)
  uint32_t table = 0;     // FRA_TABLE, else the header's table; 0 for goto, nop, unreachable
  uint8_t action = 0;     // FR_ACT_*
  // The message itself: sent back as RTM_DELRULE it deletes exactly this
  // rule, not the first one of its priority.
  std::string message;
};

// One network interface.
struct Link {
  int index = 0;
  std::string name;  // IFLA_IFNAME
  std::string kind;  // IFLA_LINKINFO's IFLA_INFO_KIND ("tun", "veth", "dummy"); "" for none
  // For a TUN: whether it outlives its last descriptor (IFLA_TUN_PERSIST);
  // unknown where the kernel does not say.
  std::optional<bool> persistent;
  unsigned flags = 0;  // ifi_flags: IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
};

// One way out of a route: its interface, gateway and RTNH_F_* flags.
struct NextHop {
  int oif = 0;          // RTA_OIF, or the multipath entry's interface
  std::string gateway;  // RTA_GATEWAY's 4 or 16 address bytes; empty for none
  unsigned flags = 0;   // RTNH_F_DEAD, RTNH_F_LINKDOWN, ...
};

// One route as the kernel dumped or announced it.
struct Route {
  uint8_t family = 0;     // AF_INET or AF_INET6
  uint32_t table = 0;     // RTA_TABLE, else the header's table
  uint8_t type = 0;       // RTN_UNICAST, RTN_LOCAL, ...
  uint8_t dstLen = 0;     // the prefix length: 0 for a default route
  uint32_t priority = 0;  // RTA_PRIORITY, the metric (0 when absent)
  // One hop, or the entries of RTA_MULTIPATH in order; none for a route
  // through a nexthop object (RTA_NH_ID), which names no interface itself.
  std::vector<NextHop> hops;
};

// The payload of one RTM_NEWRULE message (the header included), or an
// error for a message too short for its header or its attributes.
Result<RouteRule> ParseRule(std::string_view message);
// The same for RTM_NEWLINK.
Result<Link> ParseLink(std::string_view message);
// The same for RTM_NEWROUTE and RTM_DELROUTE.
Result<Route> ParseRoute(std::string_view message);

// sing-box's TUN routing rules: priorities 9000 to 9010 (its rule index and
// the ten after it), and any rule that looks up its table 2022 (with
// auto_route off it puts one below the lowest priority there is). Never the
// system's rules (priorities 0, 32766, 32767) nor a rule that looks up the
// local, main or default table.
bool IsSingBoxRule(uint32_t priority, uint32_t table);
// A TUN that sing-box may have left: a link of kind "tun", not persistent
// (sing-box never makes one so). Whatever its name: the configuration may
// choose any (interface_name); who holds it decides whose it is.
bool IsSingBoxTun(const Link& link);

class RtNetlink {
 public:
  // A socket in the calling thread's network namespace.
  static Result<RtNetlink> Open();

  // The rules of one family (AF_INET, AF_INET6), in the kernel's order.
  Result<std::vector<RouteRule>> Rules(uint8_t family);
  Status DeleteRule(const RouteRule& rule);
  Result<std::vector<Link>> Links();
  // The routes of one family in every table, in the kernel's order.
  Result<std::vector<Route>> Routes(uint8_t family);
  Status DeleteLink(const Link& link);
  // One request of type with body, NLM_F_ACK added to flags; the kernel's
  // answer as a value whose lead is op.
  Status Request(uint16_t type, uint16_t flags, std::string_view body, std::string_view op);

 private:
  explicit RtNetlink(Fd fd) : fd_(std::move(fd)) {}
  // Every message of a dump of type (RTM_GETRULE, RTM_GETLINK) with the
  // given request body; a dump the kernel marks interrupted is asked again.
  Result<std::vector<std::string>> dump(uint16_t type, std::string_view body, std::string_view op);
  Status send(uint16_t type, uint16_t flags, std::string_view body, std::string_view op);
  // One datagram, whatever its size.
  Result<std::string> receive(std::string_view op);

  Fd fd_;
  uint32_t seq_ = 0;
};

// A socket that the kernel sends its route notifications (both families)
// and link notifications to, in the calling thread's network namespace.
// Needs no privilege.
class RouteEvents {
 public:
  static Result<RouteEvents> Open();

  // Readable when a notification waits.
  int fd() const { return fd_.get(); }
  // Reads every notification that has arrived, without waiting, and tells
  // whether any of them may move the main table's default route: a link's,
  // a route's of the main table, or notifications the kernel dropped for
  // want of room (which could have been anything). Routes of other tables
  // (sing-box's 2022 among them) do not.
  Result<bool> Drain();

 private:
  explicit RouteEvents(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kh::linsys
