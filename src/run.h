// The run command and its host.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "cli.h"

namespace kh {

inline constexpr uint64_t kLogRotateSize = 4194304;

// Runs before command dispatch: for "run" started elevated under the
// program's own name, secures the data directory, moves standard error to
// helper.log under the service manager and removes a left-over firewall rule.
void startupHook(const Args& argv);

// Rotates the log above 4 MiB and makes it standard error.
Status redirectLog(const std::string& path);

// Runs body; the first Ctrl+C (or Ctrl+Break) while it runs calls
// onInterrupt once.
Status withConsoleInterrupt(const std::function<void()>& onInterrupt,
                            const std::function<Status()>& body);

// kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] [--settings 文件]
Status cmdRun(const Args& args, Streams& io);

// The version that "sing-box version" reports, "" on any failure (5 s limit).
std::string singBoxVersion(const std::string& path);

}  // namespace kh
