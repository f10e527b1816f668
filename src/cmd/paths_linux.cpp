#include "cmd/client.h"
#include "cmd/paths.h"
#include "linsys/self.h"

namespace kh {

std::string helperDataDir() { return "/var/lib/kestrune"; }

Paths defaultPaths() {
  const std::string data = helperDataDir();
  // sing-box beside the program, found through its final path.
  const std::string dir = linsys::ExeDir().value_or("/usr/lib/kestrune");
  return {defaultEndpoint(), data + "/helper", (dir == "/" ? "" : dir) + "/sing-box",
          data + "/helper.json"};
}

std::string defaultLogPath() { return helperDataDir() + "/helper.log"; }

}  // namespace kh
