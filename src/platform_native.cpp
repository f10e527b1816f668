// The native build has no platform commands; it exists for the portable
// modules and their tests.
#include "main.h"

namespace kh {

PlatformOutcome platformCommand(std::string_view, const Args&, Streams&) { return {}; }

}  // namespace kh
