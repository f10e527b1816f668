// What every command shares: the version, argument lists, log lines and the
// one-line JSON answer of the per-user commands.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/output.h"
#include "base/result.h"

namespace kh {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int kProtocol = 1;

using Args = std::vector<std::string>;

// The version line without its line feed.
std::string versionLine();

// The exit status for a command's error: the code it carries, else 1.
int exitStatusOf(const Error& err);

// One log line on standard error: local "YYYY-MM-DD HH:MM:SS", a space, the
// message and a line feed, in one write.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

// The finished value of w and a line feed on io.out, in one write. A writer
// in error gives an empty line; the answer is never reported as failed.
// Returns whether the line was written.
bool printJSON(Streams& io, json::Writer& w);

}  // namespace kh
