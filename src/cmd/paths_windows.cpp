#include <windows.h>

#include "cmd/client.h"
#include "cmd/paths.h"
#include "winsys/known_paths.h"

namespace kh {

namespace {

// The directory of this executable, links resolved where possible.
std::string ownDir() { return winsys::ExeDir().value_or("C:\\Program Files\\Kestrune\\helper"); }

}  // namespace

std::string helperDataDir() { return winsys::ProgramDataDir() + "\\Kestrune"; }

Paths defaultPaths() {
  std::string data = helperDataDir();
  return {std::string(kDefaultPipeName), data + "\\helper", ownDir() + "\\sing-box.exe",
          data + "\\helper.json"};
}

std::string defaultLogPath() { return helperDataDir() + "\\helper.log"; }

}  // namespace kh
