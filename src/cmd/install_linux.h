// install, allow and uninstall on Linux: the accounts, the data directory,
// helper.json and the systemd unit, with the system programs they run
// reached through values that tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli.h"

namespace kh {

inline constexpr std::string_view kUnitName = "kestrune-helper.service";
inline constexpr std::string_view kSocketGroupName = "kestrune";
inline constexpr std::string_view kCoreUserName = "kestrune-core";

// What keeps root from being pointed at a program someone else can change:
// the path (absolute, no link on the way, the program's final path), every
// directory above the program (root's, and writable by others only with the
// sticky bit), the program's directory, the program and sing-box beside it
// (root's, writable by root alone), on a local file system. Each problem in
// one line; empty when the place is fine.
std::vector<std::string> programLocationProblems(const std::string& exePath);

// The same for the data directory: root's, 0711 or 0700, the directories
// above it as for the program, and a helper.json in it root's and 0600.
std::vector<std::string> dataDirProblems(const std::string& dir);

// The systemd unit that runs exePath as the service, hardened down to what
// the service and its child use.
std::string serviceUnit(const std::string& exePath);

// A system program's end: its exit code and what it wrote on both streams.
struct ToolRun {
  int code = 0;
  std::string output;
};
// Runs argv (argv[0] an absolute path) to its end.
using ToolFn = std::function<Result<ToolRun>(const std::vector<std::string>& argv)>;

struct LinuxAdminSeams {
  std::function<bool()> isRoot;  // empty: the effective uid is 0
  // The path this program was started by, made absolute, links not resolved
  // (empty: what execve was given).
  std::function<Result<std::string>()> startedAs;
  std::function<Result<std::string>()> finalPath;  // empty: /proc/self/exe
  ToolFn tool;                                     // empty: runs the program for real
  std::function<bool()> systemdRuns;               // empty: /run/systemd/system exists
  // The pid of the root process that answers on the socket (empty: dialled
  // for real, SO_PEERCRED).
  std::function<Result<int>(const std::string& socket)> socketServer;
  std::function<std::optional<std::string>(const char* name)> env;  // empty: getenv
  // Every file below this directory ("" the running system). --root sets it
  // and also keeps the accounts and systemd untouched; a test sets it here
  // to drive the tools as they would be driven.
  std::string fsRoot;
  std::chrono::milliseconds answerLimit{10000};
};

Status linuxInstallWith(const Args& args, Streams& io, const LinuxAdminSeams& seams);
Status linuxAllowWith(const Args& args, Streams& io, const LinuxAdminSeams& seams);
Status linuxUninstallWith(const Args& args, Streams& io, const LinuxAdminSeams& seams);

// The command table's handlers.
Status linInstall(std::string_view word, const Args& args, Streams& io);
Status linAllow(std::string_view word, const Args& args, Streams& io);
Status linUninstall(std::string_view word, const Args& args, Streams& io);

}  // namespace kh
