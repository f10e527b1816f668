// The native build has no platform commands and no service; it exists for
// the portable modules and their tests.
#include "cmd/main.h"
#include "cmd/run.h"

namespace kh {

PlatformOutcome platformCommand(std::string_view, const Args&, Streams&) { return {}; }

Status cmdRun(std::string_view, const Args&, Streams&) { return Error("run 只在 Windows 上有"); }

}  // namespace kh
