// Where the service listens, keeps its run directory and finds sing-box.
#pragma once

#include <string>

namespace kh {

struct Paths {
  std::string socket;    // the pipe name or the socket's path
  std::string stateDir;  // the run directory
  std::string singBox;   // absolute path of sing-box(.exe)
  std::string settings;  // helper.json
};

// The data directory: %ProgramData%\Kestrune, /var/lib/kestrune.
std::string helperDataDir();
Paths defaultPaths();
// helper.log in the data directory.
std::string defaultLogPath();

}  // namespace kh
