// The platform commands that the installer and the App run, one file each
// (<command>_windows.cpp). Each takes the arguments after its word.
#pragma once

#include <string_view>

#include "cli.h"

namespace kh {

// sysproxy set | restore | status | guard: the user's WinINet proxy.
Status winSysproxy(std::string_view word, const Args& args, Streams& io);

}  // namespace kh
