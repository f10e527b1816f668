#include "base/result.h"

#include <fmt/format.h>

namespace kh {

Error ctlExit(int code) {
  return Error::kind(ErrorKind::ExitCode, fmt::format("helper 回了错误（{}）", code), code);
}

}  // namespace kh
