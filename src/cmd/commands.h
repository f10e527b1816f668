// The platform commands that the installer and the App run, one file each:
// the platform half of a command with a portable part (netwatch, autostart,
// sysproxy, doctor and install in <command>_windows.cpp and
// <command>_linux.cpp), the two halves of one with none (whoami), or a file
// of its own for a command that is Windows alone (protect.cpp). Each takes
// the arguments after its word.
#pragma once

#include <cstddef>
#include <string_view>

#include "cmd/cli.h"

namespace kh {

// autostart on / off / status [--name] [--command | --exe [--arg]...].
Status winAutostart(std::string_view word, const Args& args, Streams& io);

// protect and unprotect; word says which. protect takes at most this many
// characters of input, line breaks not counted; unprotect takes more, so
// that it reads every line protect can print (the sealed blob of the
// largest input, in base64, is a few hundred bytes longer than that input).
inline constexpr size_t kDPAPIInputLimit = 1048576;
inline constexpr size_t kUnprotectInputLimit = kDPAPIInputLimit + 65536;
Status winDPAPI(std::string_view word, const Args& args, Streams& io);

// whoami: who this process runs as (Windows: elevated, session and sid);
// takes no arguments.
Status winWhoami(std::string_view word, const Args& args, Streams& io);

// netwatch [--once]
Status winNetwatch(std::string_view word, const Args& args, Streams& io);

// sysproxy set | restore | status | guard: the user's WinINet proxy.
Status winSysproxy(std::string_view word, const Args& args, Streams& io);

// doctor [--json]: from the service to the network, what is wrong and what
// fixes it; exit status 1 when any check fails.
Status winDoctor(std::string_view word, const Args& args, Streams& io);

// install_windows.cpp: installing, updating and removing the service.
Status winInstall(std::string_view word, const Args& args, Streams& io);
Status winAllow(std::string_view word, const Args& args, Streams& io);
Status winUninstall(std::string_view word, const Args& args, Streams& io);
Status winRepair(std::string_view word, const Args& args, Streams& io);

}  // namespace kh
