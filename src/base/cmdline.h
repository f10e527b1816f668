// Windows command-line quoting: the convention that CommandLineToArgvW and
// the C runtime reverse. One implementation for every command line the
// program builds (the process launcher and the service's command line).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kh {

// One element: "" for an empty one; unchanged without blanks, tabs, quotes
// or backslashes; otherwise quotes are escaped with a backslash, and
// backslashes before a quote (or before the closing quote, when blanks make
// the element quoted) are doubled.
std::string quoteArg(std::string_view arg);

// The program and then each argument, quoted, joined by single blanks.
std::string quoteCmd(std::string_view program, const std::vector<std::string>& args);

// The arguments of a command line after its program, split as
// CommandLineToArgvW splits them: blanks and tabs between, quotes grouping,
// "" inside quotes a quote, 2n backslashes before a quote as n, 2n+1 as n
// and a literal quote. The inverse of quoteArg.
std::vector<std::string> splitArgs(std::string_view line);

// The environment a child gets from a list of "NAME=value" entries: names
// compared without regard to case, the last of equal names kept, in the
// order of those last ones; then SYSTEMROOT with the given value when no
// entry names it and the value is not empty. An entry without "=" (a
// leading "=" is part of the name, as in "=C:=C:\\") or holding a NUL
// byte is an error.
Result<std::vector<std::string>> childEnvironment(const std::vector<std::string>& env,
                                                  std::string_view systemRoot);

}  // namespace kh
