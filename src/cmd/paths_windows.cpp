#include <windows.h>

#include "cmd/client.h"
#include "cmd/paths.h"
#include "winsys/known_paths.h"

namespace kh {

namespace {

// The directory of this executable, links resolved where possible.
std::string ownDir() { return winsys::ExeDir().value_or("C:\\Program Files\\Kestrune\\helper"); }

}  // namespace

std::string winDataDir() { return winsys::ProgramDataDir() + "\\Kestrune"; }

Paths defaultPaths() {
  std::string data = winDataDir();
  return {std::string(kDefaultPipeName), data + "\\helper", ownDir() + "\\sing-box.exe",
          data + "\\helper.json"};
}

std::string defaultLogPath() { return winDataDir() + "\\helper.log"; }

}  // namespace kh
