// The run command and its host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cmd/cli.h"

namespace kh {

inline constexpr uint64_t kLogRotateSize = 4194304;

// For the program started elevated under its own file name (program is
// argument 0): secures the data directory, moves standard error to
// helper.log under the service manager and removes a left-over firewall
// rule. The error is the data directory's; the rest is best effort.
Status prepareInstalledRun(std::string_view program);

// Rotates the log above 4 MiB and makes it standard error.
Status redirectLog(const std::string& path);

// Runs body; the first Ctrl+C (or Ctrl+Break) while it runs calls
// onInterrupt once.
Status withConsoleInterrupt(const std::function<void()>& onInterrupt,
                            const std::function<Status()>& body);

// kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] [--settings 文件]
// program is argument 0 of the process; args follow the word.
Status cmdRun(std::string_view program, const Args& args, Streams& io);

// The version that "sing-box version" reports, "" on any failure (5 s limit).
std::string singBoxVersion(const std::string& path);

}  // namespace kh
