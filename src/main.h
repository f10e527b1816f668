// Process entry, command dispatch and the small output helpers every command
// shares.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/result.h"

namespace kh {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int kProtocol = 1;

using Args = std::vector<std::string>;

// The platform's table of commands. handled is false for a word it does not
// know; err is the command's outcome when it is handled.
struct PlatformOutcome {
  bool handled = false;
  Status err;
};
PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io);

// The version line without its line feed.
std::string versionLine();
// The whole usage text.
std::string usageText();

using PlatformFn = std::function<PlatformOutcome(std::string_view, const Args&, Streams&)>;

// Dispatches argv (argument 0 is the program) and returns the exit status.
int runMain(const Args& argv, Streams& io, const PlatformFn& platform = platformCommand);

// The exit status for a command's error: the code it carries, else 1.
int exitStatusOf(const Error& err);

// One log line on standard error: local "YYYY-MM-DD HH:MM:SS", a space, the
// message and a line feed, in one write.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace kh
