// netwatch: one JSON line per default-network state, until standard input
// ends; the default network from the kernel's routes.
#include "cmd/netwatch_linux.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

#include "cmd/commands.h"
#include "linsys/route_watch.h"

namespace kh {
namespace {

// The address bytes of a route's gateway as text, through the same rules as
// the adapters' gateways (IPv4-mapped as IPv4, unspecified as none).
std::string gatewayOf(const std::string& bytes) {
  std::string sa;
  if (bytes.size() == 4) {
    sa.assign(16, '\0');
    sa[0] = static_cast<char>(kAfInet);
    sa.replace(4, 4, bytes);
  } else if (bytes.size() == 16) {
    sa.assign(28, '\0');
    sa[0] = static_cast<char>(kAfInet6);
    sa.replace(8, 16, bytes);
  } else {
    return {};
  }
  return gatewayText(sa).text;
}

class RouteSubscription final : public NetSubscription {
 public:
  explicit RouteSubscription(std::unique_ptr<linsys::RouteWatch> w) : w_(std::move(w)) {}

 private:
  std::unique_ptr<linsys::RouteWatch> w_;
};

}  // namespace

Result<NetState> systemDefaultNet() {
  Result<linsys::RtNetlink> nl = linsys::RtNetlink::Open();
  if (!nl) return nl.error();
  Result<std::vector<linsys::Route>> v4 = nl->Routes(AF_INET);
  if (!v4) return v4.error();
  Result<std::vector<linsys::Route>> v6 = nl->Routes(AF_INET6);
  if (!v6) return v6.error();
  Result<std::vector<linsys::Link>> links = nl->Links();
  if (!links) return links.error();
  return chooseDefaultRoute(*v4, *v6, *links);
}

NetState chooseDefaultRoute(const std::vector<linsys::Route>& v4,
                            const std::vector<linsys::Route>& v6,
                            const std::vector<linsys::Link>& links) {
  auto linkOf = [&](int index) -> const linsys::Link* {
    for (const linsys::Link& l : links)
      if (l.index == index) return &l;
    return nullptr;
  };
  auto usable = [](const linsys::Link& l) {
    return (l.flags & IFF_UP) != 0 && (l.flags & IFF_RUNNING) != 0 &&
           (l.flags & IFF_LOOPBACK) == 0 && !linsys::IsSingBoxTun(l);
  };
  for (const std::vector<linsys::Route>* family : {&v4, &v6}) {
    struct Cand {
      const linsys::Link* link;
      std::string gw;
      uint32_t metric;
    };
    std::optional<Cand> best;
    for (const linsys::Route& r : *family) {
      if (r.table != RT_TABLE_MAIN || r.dstLen != 0 || r.type != RTN_UNICAST) continue;
      for (const linsys::NextHop& h : r.hops) {
        if ((h.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) continue;
        const linsys::Link* l = linkOf(h.oif);
        if (!l || !usable(*l)) continue;
        if (!best || r.priority < best->metric) best = Cand{l, gatewayOf(h.gateway), r.priority};
        break;
      }
    }
    if (best) {
      const auto index = static_cast<uint64_t>(best->link->index);
      return {true, netID(best->link->name, best->gw, index), best->link->name, best->gw};
    }
  }
  return {};
}

NetWatchEnv systemNetEnv() {
  NetWatchEnv env;
  env.state = systemDefaultNet;
  env.subscribe = [](std::function<void()> onChange) -> std::unique_ptr<NetSubscription> {
    // Without notifications the ticker alone checks.
    auto w = linsys::RouteWatch::Start(std::move(onChange));
    if (!w) return nullptr;
    return std::make_unique<RouteSubscription>(std::move(*w));
  };
  return env;
}

Status winNetwatch(std::string_view, const Args& args, Streams& io) {
  // A reader gone is a failed write, not the end by SIGPIPE: --once reports
  // it, the watch ends with status 0.
  ::signal(SIGPIPE, SIG_IGN);
  return netwatchCommand(args, io, systemNetEnv(), [] { ::_exit(0); });
}

}  // namespace kh
