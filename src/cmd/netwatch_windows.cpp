// netwatch: one JSON line per default-network state, until standard input
// ends.
#include <windows.h>

#include "cmd/commands.h"
#include "cmd/netwatch.h"
#include "winsys/adapters.h"

namespace kh {

NetWatchEnv systemNetEnv() {
  NetWatchEnv env;
  env.adapters = winsys::ListAdapters;
  env.subscribe = winsys::SubscribeNetChanges;
  return env;
}

Status winNetwatch(std::string_view, const Args& args, Streams& io) {
  return netwatchCommand(args, io, systemNetEnv(), [] { ExitProcess(0); });
}

}  // namespace kh
