// What every command shares: argument lists, the exit status of an error
// and the one-line JSON answer of the per-user commands.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/output.h"
#include "base/result.h"
#include "wire/version.h"

namespace kh {

using Args = std::vector<std::string>;

// The exit status for a command's error: the code it carries, else 1.
int exitStatusOf(const Error& err);

// The finished value of w and a line feed on io.out, in one write. A writer
// in error gives an empty line; the answer is never reported as failed.
// Returns whether the line was written.
bool printJSON(Streams& io, json::Writer& w);

// For a command whose result is its output: text on io.out, and an error
// when it did not get there (a closed output, a reader that has gone), so
// the caller learns that the result was lost.
Status writeResult(Streams& io, std::string_view text);
// The same for the JSON line of printJSON.
Status printResult(Streams& io, json::Writer& w);

// For a command that takes no options and no words: anything given is
// refused as the option parser refuses it, its message and (empty) usage on
// io.err.
Status takeNoArguments(const std::string& command, const Args& args, Streams& io);

}  // namespace kh
