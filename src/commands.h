// The platform commands that the installer and the App run, one file each
// (<command>_windows.cpp). Each takes the arguments after its word.
#pragma once

#include <string_view>

#include "cli.h"

namespace kh {

// install_windows.cpp: installing, updating and removing the service.
Status winInstall(std::string_view word, const Args& args, Streams& io);
Status winAllow(std::string_view word, const Args& args, Streams& io);
Status winUninstall(std::string_view word, const Args& args, Streams& io);
Status winRepair(std::string_view word, const Args& args, Streams& io);

}  // namespace kh
