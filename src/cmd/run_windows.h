// The run command's Windows host and the parts of it tests drive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cmd/run.h"

namespace kh {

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

}  // namespace kh
