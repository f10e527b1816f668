// The program's version and the protocol it speaks: what hello answers,
// what the version command prints and what the file's version resource says.
#pragma once

#include <string>
#include <string_view>

namespace kh {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr int kProtocol = 1;

// The version line without its line feed.
std::string versionLine();

}  // namespace kh
