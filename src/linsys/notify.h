// The service manager's readiness protocol: one datagram of state lines to
// the socket $NOTIFY_SOCKET names (a path, or "@name" for an abstract one).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::linsys {

// Looks up an environment variable: nullptr when unset.
using EnvFn = std::function<const char*(const char* name)>;

// Sends state ("READY=1", "STOPPING=1") when the service manager asked for
// it; without $NOTIFY_SOCKET nothing is sent and that is no error. env
// unset: the process environment.
Status NotifyServiceManager(std::string_view state, const EnvFn& env = {});

}  // namespace kh::linsys
