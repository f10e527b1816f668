// sysproxy with the waits that tests shorten.
#pragma once

#include <chrono>

#include "cmd/cli.h"
#include "winsys/wininet.h"

namespace kh {

// How long a run waits for another one of the same user to let go of the
// lock: set, restore and status are asked for by someone who waits for the
// answer; guard is the safety net for an App that died, and keeps at it.
inline constexpr std::chrono::milliseconds kGuardLockWait = std::chrono::minutes(10);
struct SysproxyWaits {
  std::chrono::milliseconds lock = winsys::kProxyLockWait;
  std::chrono::milliseconds guardLock = kGuardLockWait;
};

// winSysproxy with these waits.
Status sysproxyWith(const Args& args, Streams& io, const SysproxyWaits& waits);

}  // namespace kh
