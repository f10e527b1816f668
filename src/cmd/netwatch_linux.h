// What the Linux half of netwatch decides, apart from the kernel it asks.
#pragma once

#include <vector>

#include "cmd/netwatch.h"
#include "linsys/rtnetlink.h"

namespace kh {

// The default network: the main table's default unicast route with the
// lowest metric (the first listed on a tie), IPv4 before IPv6 (their
// metrics are not comparable), taken through its first hop that is alive on
// a link that is up and running, not loopback and not sing-box's TUN. Routes
// of other tables (sing-box's 2022) never count. The id is netID of the
// link's name, the gateway text (empty for a route without one) and the
// link's index.
NetState chooseDefaultRoute(const std::vector<linsys::Route>& v4,
                            const std::vector<linsys::Route>& v6,
                            const std::vector<linsys::Link>& links);

// The default network now, from the kernel's routes and links.
Result<NetState> systemDefaultNet();

}  // namespace kh
