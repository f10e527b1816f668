// The network adapters as the IP Helper library lists them, and its route
// and interface change notifications.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/adapter_info.h"
#include "base/result.h"

namespace kh::winsys {

// Every adapter the system lists, with its gateways, in the system's order.
Result<std::vector<AdapterInfo>> ListAdapters();

// Registers onChange for route and interface changes of both families. A
// registration the system refuses is left out silently (the watch's ticker
// still runs); the rest are cancelled when the result is destroyed.
std::unique_ptr<NetSubscription> SubscribeNetChanges(std::function<void()> onChange);

}  // namespace kh::winsys
