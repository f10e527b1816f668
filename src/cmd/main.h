// Process entry: command dispatch and the usage text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/cli.h"

namespace kh {

// The platform's table of commands. handled is false for a word it does not
// know; status is the command's outcome when it is handled.
struct PlatformOutcome {
  bool handled = false;
  Status status;
};
PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io);

// The whole usage text: the general part, then the platform's, which
// begins with a line feed (empty where the platform has no commands of its
// own).
std::string usageText();
std::string platformUsage();
// For a word that is a command elsewhere but not here, the line that says
// so; otherwise empty.
std::string unavailableNote(std::string_view word);

using PlatformFn = std::function<PlatformOutcome(std::string_view, const Args&, Streams&)>;

// Dispatches argv (argument 0 is the program) and returns the exit status.
int runMain(const Args& argv, Streams& io, const PlatformFn& platform = platformCommand);

}  // namespace kh
