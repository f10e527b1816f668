/*
 * Speaks rtnetlink to the kernel and turns its binary messages into rules, links and routes. A
 * request goes out through send with a fresh sequence number; dump then gathers payloads until the
 * kernel says it is done, while Request waits for one acknowledgement, and both skip answers that
 * carry another number. The list calls pass each payload to the matching parser, which checks the
 * fixed header's size and then walks the attributes with forEachAttr. RouteEvents has a socket of
 * its own, since notifications arrive unasked, and reuses the same datagram reader and route
 * parser.
 */
#include "linsys/rtnetlink.h"

#include <fmt/format.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/result.h"

namespace kh::linsys {

namespace {

// The kernel's answer to a request always comes; a stop must not hang on
// one that does not.
constexpr time_t kReplyTimeoutSeconds = 5;
// A dump that the kernel marks inconsistent (the list changed while it was
// read) is read again this many times in all.
constexpr int kDumpTries = 3;
// What the first receive of a dump offers; a bigger datagram grows it.
constexpr size_t kInitialReceive = 32768;

Error errnoError(std::string_view lead, int e) {
  return Error::posix(e, std::string(lead) + "：" + errnoText(e));
}

// Rounds up to netlink's four-byte boundary: 5 gives 8, 8 stays 8. A length field leaves the
// padding out, so the step to the next record must add it.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Copies with memcpy because the bytes have no guaranteed alignment for T. There is no bounds
// check here: the caller must know that off + sizeof(T) lies within data.
template <class T>
T readAt(std::string_view data, size_t off) {
  T v{};
  std::memcpy(&v, data.data() + off, sizeof v);
  return v;
}

template <class T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Calls f(type, payload) for every attribute of data; an error for one that
// runs past the end.
template <class F>
Status forEachAttr(std::string_view data, std::string_view what, F f) {
  size_t off = 0;
  while (off + sizeof(rtattr) <= data.size()) {
    const auto a = readAt<rtattr>(data, off);
    // A length under the four header bytes would make the payload size below wrap around, and a
    // zero would keep the loop in place for ever. Both are refused before they are used.
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > data.size())
      return Error(std::string(what) + "：属性长度不对");
    f(static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK),
      data.substr(off + sizeof(rtattr), a.rta_len - sizeof(rtattr)));
    // The last attribute may lack its padding: in 13 bytes of data, one at offset 8 with length 5
    // moves off to 16, past the end, and the loop stops.
    off += align4(a.rta_len);
  }
  return {};
}

std::optional<uint32_t> u32Of(std::string_view payload) {
  if (payload.size() < sizeof(uint32_t)) return std::nullopt;
  return readAt<uint32_t>(payload, 0);
}

std::string stringOf(std::string_view payload) {
  const size_t nul = payload.find('\0');
  return std::string(payload.substr(0, nul));
}

// One datagram, whatever its size: peeked with its true length first, so
// that none is cut. flags adds to both reads (MSG_DONTWAIT).
Result<std::string> receiveOn(int fd, int flags, std::string_view op) {
  std::string buf(kInitialReceive, '\0');
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's full length even when the buffer is smaller, and
    // MSG_PEEK leaves it queued. For a datagram of 40000 bytes the first pass sees 40000 > 32768,
    // grows the buffer and peeks again; the second pass fits and goes on to the real read.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_TRUNC | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(std::string(op) + " recv", errno);
    }
    if (static_cast<size_t>(n) > buf.size()) {
      buf.resize(static_cast<size_t>(n));
      continue;
    }
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errnoError(std::string(op) + " recv", errno);
    }
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
}

}  // namespace

// ---- Parsing ----

Result<RouteRule> ParseRule(std::string_view message) {
  if (message.size() < sizeof(fib_rule_hdr)) return Error("RTM_NEWRULE：消息太短");
  const auto h = readAt<fib_rule_hdr>(message, 0);
  RouteRule r;
  r.family = h.family;
  r.table = h.table;
  r.action = h.action;
  r.message = std::string(message);
  Status st = forEachAttr(message.substr(NLMSG_ALIGN(sizeof h)), "RTM_NEWRULE",
                          [&](uint16_t type, std::string_view p) {
                            if (type == FRA_PRIORITY) r.priority = u32Of(p).value_or(0);
                            // Tables past 255 are only here; the header says 252.
                            if (type == FRA_TABLE) r.table = u32Of(p).value_or(r.table);
                          });
  if (!st) return st.error();
  return r;
}

Result<Link> ParseLink(std::string_view message) {
  if (message.size() < sizeof(ifinfomsg)) return Error("RTM_NEWLINK：消息太短");
  const auto h = readAt<ifinfomsg>(message, 0);
  Link l;
  l.index = h.ifi_index;
  l.flags = h.ifi_flags;
  std::string_view info;
  Status st = forEachAttr(message.substr(NLMSG_ALIGN(sizeof h)), "RTM_NEWLINK",
                          [&](uint16_t type, std::string_view p) {
                            if (type == IFLA_IFNAME) l.name = stringOf(p);
                            if (type == IFLA_LINKINFO) info = p;
                          });
  if (!st) return st.error();
  std::string_view data;
  // IFLA_LINKINFO nests attributes of its own, so the first walk only notes its payload and this
  // one reads it. A link without it leaves info empty, which forEachAttr passes over, so kind
  // stays empty.
  st = forEachAttr(info, "IFLA_LINKINFO", [&](uint16_t type, std::string_view p) {
    if (type == IFLA_INFO_KIND) l.kind = stringOf(p);
    if (type == IFLA_INFO_DATA) data = p;
  });
  if (!st) return st.error();
  // The numbers inside IFLA_INFO_DATA mean something different for each kind, so they are read as
  // a TUN's only once the kind is known. Kind and data may come in either order, hence the
  // separate walk.
  if (l.kind == "tun") {
    st = forEachAttr(data, "IFLA_INFO_DATA", [&](uint16_t type, std::string_view p) {
      if (type == IFLA_TUN_PERSIST && !p.empty()) l.persistent = p[0] != 0;
    });
    if (!st) return st.error();
  }
  return l;
}

Result<Route> ParseRoute(std::string_view message) {
  if (message.size() < sizeof(rtmsg)) return Error("RTM_NEWROUTE：消息太短");
  const auto h = readAt<rtmsg>(message, 0);
  Route r;
  r.family = h.rtm_family;
  r.table = h.rtm_table;
  r.type = h.rtm_type;
  r.dstLen = h.rtm_dst_len;
  NextHop one;
  one.flags = h.rtm_flags & 0xff;  // the RTNH_F_* bits of a single-hop route
  // Stays true while neither RTA_MULTIPATH nor RTA_NH_ID is seen; only then is the hop gathered
  // from the top-level attributes kept.
  bool direct = true;
  std::string_view multipath;
  Status st = forEachAttr(message.substr(NLMSG_ALIGN(sizeof h)), "RTM_NEWROUTE",
                          [&](uint16_t type, std::string_view p) {
                            // Tables past 255 are only here; the header says 252.
                            if (type == RTA_TABLE) r.table = u32Of(p).value_or(r.table);
                            if (type == RTA_PRIORITY) r.priority = u32Of(p).value_or(0);
                            if (type == RTA_OIF) one.oif = static_cast<int>(u32Of(p).value_or(0));
                            if (type == RTA_GATEWAY) one.gateway = std::string(p);
                            if (type == RTA_MULTIPATH) multipath = p, direct = false;
                            if (type == RTA_NH_ID) direct = false;
                          });
  if (!st) return st.error();
  if (direct) r.hops.push_back(std::move(one));
  // Entries are laid end to end, each an rtnexthop of 8 bytes followed by its own attributes. With
  // just an IPv4 gateway an entry is 8 + 8 = 16 bytes, so two of them fill 32 bytes and are read
  // at offsets 0 and 16.
  for (size_t off = 0; off + sizeof(rtnexthop) <= multipath.size();) {
    const auto nh = readAt<rtnexthop>(multipath, off);
    if (nh.rtnh_len < sizeof(rtnexthop) || off + nh.rtnh_len > multipath.size())
      return Error("RTA_MULTIPATH：长度不对");
    NextHop hop;
    hop.oif = nh.rtnh_ifindex;
    hop.flags = nh.rtnh_flags;
    st = forEachAttr(multipath.substr(off + sizeof(rtnexthop), nh.rtnh_len - sizeof(rtnexthop)),
                     "RTA_MULTIPATH", [&](uint16_t type, std::string_view p) {
                       if (type == RTA_GATEWAY) hop.gateway = std::string(p);
                     });
    if (!st) return st.error();
    r.hops.push_back(std::move(hop));
    off += align4(nh.rtnh_len);
  }
  return r;
}

// ---- What sing-box leaves ----

bool IsSingBoxRule(uint32_t priority, uint32_t table) {
  // The exclusions come first, so a rule at 9005 that looks up main (254) is refused despite its
  // priority. After them either test is enough: 9005 with table 100 passes by priority, 32765 with
  // table 2022 passes by table, and 9011 with table 100 fails both.
  if (priority == 0 || priority == 32766 || priority == 32767) return false;
  if (table == RT_TABLE_LOCAL || table == RT_TABLE_MAIN || table == RT_TABLE_DEFAULT) return false;
  return (priority >= 9000 && priority <= 9010) || table == 2022;
}

bool IsSingBoxTun(const Link& link) {
  // An unknown persistence counts as not persistent, so a TUN on a kernel that does not report it
  // still matches.
  return link.kind == "tun" && !link.persistent.value_or(false);
}

// ---- The socket ----

Result<RtNetlink> RtNetlink::Open() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errnoError("socket(NETLINK_ROUTE)", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return errnoError("bind(NETLINK_ROUTE)", errno);
  // Past this time recv fails with EAGAIN, which receive hands back as an error. The limit applies
  // to each receive, not to a whole dump.
  timeval tv{};
  tv.tv_sec = kReplyTimeoutSeconds;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return errnoError("setsockopt(SO_RCVTIMEO)", errno);
  return RtNetlink(std::move(fd));
}

Status RtNetlink::send(uint16_t type, uint16_t flags, std::string_view body, std::string_view op) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  // Raised for each send, a repeated dump included, so that leftovers of an abandoned exchange can
  // be told from the present answer.
  h.nlmsg_seq = ++seq_;
  std::string msg;
  append(msg, h);
  msg.resize(NLMSG_HDRLEN);
  msg.append(body);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), msg.data(), msg.size(), 0,
                               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return {};
    if (errno != EINTR) return errnoError(std::string(op) + " sendto", errno);
  }
}

Result<std::string> RtNetlink::receive(std::string_view op) { return receiveOn(fd_.get(), 0, op); }

Result<std::vector<std::string>> RtNetlink::dump(uint16_t type, std::string_view body,
                                                 std::string_view op) {
  for (int attempt = 0; attempt < kDumpTries; ++attempt) {
    if (Status st = send(type, NLM_F_DUMP, body, op); !st) return st.error();
    std::vector<std::string> out;
    bool interrupted = false;
    for (bool done = false; !done;) {
      Result<std::string> dgram = receive(op);
      if (!dgram) return dgram.error();
      const std::string_view d = *dgram;
      size_t off = 0;
      while (!done && off + NLMSG_HDRLEN <= d.size()) {
        const auto h = readAt<nlmsghdr>(d, off);
        if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > d.size())
          return Error(std::string(op) + "：内核的回答长度不对");
        const std::string_view payload = d.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
        off += NLMSG_ALIGN(h.nlmsg_len);
        // An answer to an earlier request that timed out.
        if (h.nlmsg_seq != seq_) continue;
        // An interrupted dump is still read to its end before the retry, which empties its
        // messages from the socket.
        if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (h.nlmsg_type == NLMSG_DONE) {
          const int err = payload.size() >= sizeof(int) ? readAt<int>(payload, 0) : 0;
          if (err < 0) return errnoError(op, -err);
          done = true;
        } else if (h.nlmsg_type == NLMSG_ERROR) {
          // An error message in place of a dump ends it whatever its code: a missing code, 0 or a
          // positive number names no errno and becomes EPROTO.
          const int err = payload.size() >= sizeof(int) ? readAt<int>(payload, 0) : -EPROTO;
          return errnoError(op, err < 0 ? -err : EPROTO);
        } else {
          out.emplace_back(payload);
        }
      }
    }
    if (!interrupted) return out;
  }
  return Error(fmt::format("{}：读的时候列表一直在变（读了 {} 次）", op, kDumpTries));
}

Status RtNetlink::Request(uint16_t type, uint16_t flags, std::string_view body,
                          std::string_view op) {
  if (Status st = send(type, static_cast<uint16_t>(flags | NLM_F_ACK), body, op); !st) return st;
  for (;;) {
    Result<std::string> dgram = receive(op);
    if (!dgram) return dgram.error();
    const std::string_view d = *dgram;
    for (size_t off = 0; off + NLMSG_HDRLEN <= d.size();) {
      const auto h = readAt<nlmsghdr>(d, off);
      if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > d.size())
        return Error(std::string(op) + "：内核的回答长度不对");
      const std::string_view payload = d.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
      off += NLMSG_ALIGN(h.nlmsg_len);
      // An acknowledgement is an NLMSG_ERROR whose code is 0, so success and failure come through
      // the same message type. Other types and sequence numbers are skipped, and if no
      // acknowledgement comes the wait ends with receive's timeout error.
      if (h.nlmsg_seq != seq_ || h.nlmsg_type != NLMSG_ERROR) continue;
      if (payload.size() < sizeof(int)) return Error(std::string(op) + "：内核的回答长度不对");
      const int err = readAt<int>(payload, 0);
      if (err == 0) return {};
      return errnoError(op, err < 0 ? -err : EPROTO);
    }
  }
}

Result<std::vector<RouteRule>> RtNetlink::Rules(uint8_t family) {
  fib_rule_hdr h{};
  h.family = family;
  std::string body;
  append(body, h);
  Result<std::vector<std::string>> msgs = dump(RTM_GETRULE, body, "RTM_GETRULE");
  if (!msgs) return msgs.error();
  std::vector<RouteRule> out;
  for (const std::string& m : *msgs) {
    Result<RouteRule> r = ParseRule(m);
    if (!r) return r.error();
    // A dump of one family can still carry others' rules on old kernels.
    if (r->family == family) out.push_back(std::move(*r));
  }
  return out;
}

Status RtNetlink::DeleteRule(const RouteRule& rule) {
  // The message is already laid out as a delete needs it, a fib_rule_hdr followed by attributes,
  // so nothing is rebuilt and attributes that ParseRule does not decode still go to the kernel.
  return Request(RTM_DELRULE, 0, rule.message, "RTM_DELRULE");
}

Result<std::vector<Link>> RtNetlink::Links() {
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  std::string body;
  append(body, h);
  Result<std::vector<std::string>> msgs = dump(RTM_GETLINK, body, "RTM_GETLINK");
  if (!msgs) return msgs.error();
  std::vector<Link> out;
  for (const std::string& m : *msgs) {
    Result<Link> l = ParseLink(m);
    if (!l) return l.error();
    out.push_back(std::move(*l));
  }
  return out;
}

Result<std::vector<Route>> RtNetlink::Routes(uint8_t family) {
  rtmsg h{};
  h.rtm_family = family;
  std::string body;
  append(body, h);
  Result<std::vector<std::string>> msgs = dump(RTM_GETROUTE, body, "RTM_GETROUTE");
  if (!msgs) return msgs.error();
  std::vector<Route> out;
  for (const std::string& m : *msgs) {
    Result<Route> r = ParseRoute(m);
    if (!r) return r.error();
    if (r->family == family) out.push_back(std::move(*r));
  }
  return out;
}

Status RtNetlink::DeleteLink(const Link& link) {
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  // The index alone picks the link; the name is not sent, so a rename since the listing does not
  // change which one is deleted.
  h.ifi_index = link.index;
  std::string body;
  append(body, h);
  return Request(RTM_DELLINK, 0, body, "RTM_DELLINK");
}

// ---- Notifications ----

Result<RouteEvents> RouteEvents::Open() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return errnoError("socket(NETLINK_ROUTE)", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with nl_groups set joins the multicast groups, so notifications queue from here on,
  // before the first Drain.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return errnoError("bind(NETLINK_ROUTE)", errno);
  return RouteEvents(std::move(fd));
}

Result<bool> RouteEvents::Drain() {
  bool relevant = false;
  for (;;) {
    // Reads until the queue is empty even once relevant is set: poll reports the socket readable
    // as long as anything waits, so a datagram left behind would wake the caller again.
    Result<std::string> dgram = receiveOn(fd_.get(), MSG_DONTWAIT, "RTNLGRP");
    if (!dgram) {
      const std::optional<int> code = dgram.error().errnoCode();
      if (code == EAGAIN || code == EWOULDBLOCK) return relevant;
      // The socket's buffer ran over: what was lost may have been anything.
      if (code == ENOBUFS) {
        relevant = true;
        continue;
      }
      return dgram.error();
    }
    const std::string_view d = *dgram;
    for (size_t off = 0; off + NLMSG_HDRLEN <= d.size();) {
      const auto h = readAt<nlmsghdr>(d, off);
      if (h.nlmsg_len < NLMSG_HDRLEN || off + h.nlmsg_len > d.size()) break;
      const std::string_view payload = d.substr(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
      off += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) relevant = true;
      if (h.nlmsg_type == RTM_NEWROUTE || h.nlmsg_type == RTM_DELROUTE) {
        // A change in table 2022 arrives with 252 in the header and 2022 in RTA_TABLE; ParseRoute
        // prefers the attribute, so the table differs from main (254) and the change is ignored.
        // Any route of main counts, whatever its prefix length.
        Result<Route> r = ParseRoute(payload);
        // One that cannot be read counts: better a check too many.
        if (!r || r->table == RT_TABLE_MAIN) relevant = true;
      }
    }
  }
}

}  // namespace kh::linsys
