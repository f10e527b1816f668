// The Windows half of netwatch: the default network from the IP Helper
// library, the adapter list and the route and interface change
// notifications.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "cmd/netwatch.h"

namespace kh::winsys {

// Every adapter the system lists, with its gateways, in the system's order.
Result<std::vector<AdapterInfo>> ListAdapters();

// The current default network.
Result<NetState> CurrentNet();

// Registers onChange for route and interface changes of both families. A
// registration the system refuses is left out silently (the watch's ticker
// still runs); the rest are cancelled when the result is destroyed.
std::unique_ptr<NetSubscription> SubscribeNetChanges(std::function<void()> onChange);

// The watch over the real adapter list and notifications.
void WatchNet(const Event& stop, const NetEmit& emit);

}  // namespace kh::winsys
