// The native build has no service; these serve its tests and tools.
#include "cmd/client.h"
#include "cmd/paths.h"

namespace kh {

std::string winDataDir() { return "/tmp/kestrune"; }

Paths defaultPaths() {
  return {std::string(kDefaultPipeName), winDataDir() + "/helper", "/usr/bin/sing-box",
          winDataDir() + "/helper.json"};
}

std::string defaultLogPath() { return winDataDir() + "/helper.log"; }

}  // namespace kh
