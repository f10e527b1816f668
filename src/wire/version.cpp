#include "wire/version.h"

#include <fmt/format.h>

namespace kh {

std::string versionLine() {
  return fmt::format("kestrune-helper {}（协议 {}）", kVersion, kProtocol);
}

}  // namespace kh
