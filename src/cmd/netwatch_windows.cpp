// netwatch: one JSON line per default-network state, until standard input
// ends.
#include <windows.h>

#include "base/options.h"
#include "base/sync.h"
#include "cmd/commands.h"
#include "cmd/netwatch.h"
#include "winsys/adapters.h"

namespace kh {
namespace {

bool printState(Streams& io, const NetState& s) {
  json::Writer w;
  writeNetState(w, s);
  return printJSON(io, w);
}

}  // namespace

NetWatchEnv systemNetEnv() {
  NetWatchEnv env;
  env.adapters = winsys::ListAdapters;
  env.subscribe = winsys::SubscribeNetChanges;
  return env;
}

Status winNetwatch(std::string_view, const Args& args, Streams& io) {
  OptionSet opts("netwatch", [&io](std::string_view text) { io.err(text); });
  opts.addBool("once", false, "只打现在的一行");
  if (Status st = opts.parseAll(args); !st) return st;

  if (opts.getBool("once")) {
    auto s = currentNet(systemNetEnv());
    if (!s) return s.error();
    json::Writer w;
    writeNetState(w, *s);
    return printResult(io, w);
  }

  // Only the end of standard input matters; what the App writes is dropped.
  auto stop = Event::make();
  TaskGroup tasks;
  if (!tasks.spawn([&io, stop] {
        for (;;) {
          auto chunk = io.in(4096);
          if (!chunk || chunk->empty()) break;
        }
        stop->fire();
      }))
    return Error("开不了读标准输入的线程");

  WatchNet(
      *stop,
      [&io](const NetState& s) {
        // Nobody reads the lines any more: the App is gone, and so is the job.
        // The reader may be blocked on standard input for good, so the process
        // ends here rather than waiting for it.
        if (!printState(io, s)) ExitProcess(0);
      },
      systemNetEnv());
  return {};
}

}  // namespace kh
