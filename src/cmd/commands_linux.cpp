// The Linux table of platform commands: none yet beyond the general ones.
#include "cmd/main.h"

namespace kh {

PlatformOutcome platformCommand(std::string_view, const Args&, Streams&) { return {}; }

}  // namespace kh
