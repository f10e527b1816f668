// This process: its executable and identity.
#pragma once

#include <string>

#include "base/result.h"

namespace kh::linsys {

// The executable this process runs, links resolved (/proc/self/exe).
Result<std::string> ExePath();
// Its folder.
Result<std::string> ExeDir();

}  // namespace kh::linsys
