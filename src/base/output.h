// One writer for standard output and error. Each call is one write, so a
// line from one thread never interleaves with another's.
#pragma once

#include <functional>
#include <string_view>

namespace kh {

// Writes bytes (UTF-8) to the process's current standard output / error.
// A console gets the text as UTF-16 so Chinese shows correctly; a file or
// pipe gets the bytes unchanged. Failures are ignored: there is nowhere
// left to report them.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

using Sink = std::function<void(std::string_view)>;

// Where a command writes: the real streams in the program, buffers in tests.
struct Streams {
  Sink out = writeStdout;
  Sink err = writeStderr;
};

}  // namespace kh
