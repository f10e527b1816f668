// White space trimming. Two kinds on purpose: texts a program printed (a
// check's output, a pid file, netsh's answer) are trimmed of ASCII white
// space only; values of the App's configuration are trimmed as the App and
// sing-box read them, of every Unicode space.
#pragma once

#include <string_view>

namespace kh {

// Space, tab, CR, LF, VT and FF removed at both ends.
std::string_view trimAsciiSpace(std::string_view s);

// White space as Go's unicode.IsSpace sees it.
bool isSpaceRune(char32_t r);

// Leading and trailing Unicode white space removed; invalid UTF-8 is never
// space.
std::string_view trimSpace(std::string_view s);

}  // namespace kh
