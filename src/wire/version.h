// The program's version and the protocol it speaks: what hello answers,
// what the version command prints and what the file's version resource says.
// The version itself is the project's version in CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>

#include "wire/version_numbers.h"

namespace kh {

inline constexpr std::string_view kVersion = KH_VERSION_TEXT;
inline constexpr int kProtocol = 1;
// What the program was built for: "windows" or "linux", "amd64" or "arm64".
inline constexpr std::string_view kBuildOS = KH_BUILD_OS;
inline constexpr std::string_view kBuildArch = KH_BUILD_ARCH;

// The version line without its line feed.
std::string versionLine();

}  // namespace kh
