// Windows paths as text: lexical cleaning and comparison without touching
// the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kh {

// The length of the volume part: "C:", "\\host\share", or a device prefix
// with its first element ("\\?\C:", "\\.\pipe"). 0 when there is none.
size_t winVolumeLen(std::string_view path);

// Forward slashes become backslashes, repeated separators collapse, "."
// elements go, ".." elements are resolved by the text alone (never above
// the root of a rooted path), a trailing separator goes unless it is the
// root's. An empty path gives ".".
std::string cleanWinPath(std::string_view path);

// The same path after cleaning, letters compared by Unicode simple case
// folding. A link and its target are different paths.
bool SamePath(std::string_view a, std::string_view b);

// The directories from just below root down to dir, outermost first, for
// securing one level at a time. Both are cleaned first; a dir not below
// root (compared without regard to case) is an error naming both. Empty
// elements from doubled separators do not occur after cleaning.
Result<std::vector<std::string>> levelsBelow(std::string_view dir, std::string_view root);

}  // namespace kh
