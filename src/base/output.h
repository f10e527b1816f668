// One writer for standard output and error, one reader for standard input.
// Each write is one call, so a line from one thread never interleaves with
// another's.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace kh {

// Writes bytes (UTF-8) to the process's current standard output / error.
// A console gets the text as UTF-16 so Chinese shows correctly; a file or
// pipe gets the bytes unchanged. False when the text could not be written
// whole (nobody reads the stream any more).
bool writeStdout(std::string_view text);
bool writeStderr(std::string_view text);

// Reads at most max bytes of standard input; "" at its end (a closed pipe
// counts as the end).
Result<std::string> readStdin(size_t max);

// Where a command writes. Takes a function returning bool (whether the
// write went through) or void (always taken as written).
class Sink {
 public:
  Sink() = default;
  template <class F>
  requires std::invocable<F&, std::string_view> &&(!std::same_as<std::decay_t<F>, Sink>)
      Sink(F f) {  // NOLINT: implicit on purpose, tests pass lambdas
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, void>)
      fn_ = [f = std::move(f)](std::string_view s) mutable {
        f(s);
        return true;
      };
    else
      fn_ = std::move(f);
  }
  bool operator()(std::string_view s) const { return fn_ ? fn_(s) : false; }

 private:
  std::function<bool(std::string_view)> fn_;
};

// Where a command reads: at most max bytes per call, "" at the end.
using Source = std::function<Result<std::string>(size_t max)>;

// Reads from in until its end or until limit bytes have been read; what lies
// beyond the limit is not read.
Result<std::string> readUpTo(const Source& in, size_t limit);

// The real streams in the program, buffers in tests.
struct Streams {
  Sink out = writeStdout;
  Sink err = writeStderr;
  Source in = readStdin;
};

}  // namespace kh
