// The Core's process system on Linux, for the program and its tests.
#pragma once

#include <memory>
#include <string>

#include "core/core.h"

namespace kh {

struct LinuxCoreOptions {
  std::string singBox;                 // the installed sing-box; empty: installedSingBox()
  std::string user = "kestrune-core";  // whom sing-box runs as
};
std::shared_ptr<CoreSystem> linuxCoreSystem(LinuxCoreOptions opts);

}  // namespace kh
