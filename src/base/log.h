// Log lines on standard error, as the service writes them into helper.log.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace kh {

// One log line on standard error: local "YYYY-MM-DD HH:MM:SS", a space, the
// message and a line feed, in one write.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> format, A&&... args) {
  logLine(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace kh
