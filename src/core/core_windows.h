// The Core's process system on Windows, for the program and its tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"

namespace kh {

struct WinCoreOptions {
  std::function<kh::Status(int pid)> interrupter;  // unset: CTRL_BREAK (winsys::Interrupt)
  std::string singBox;  // the installed sing-box; empty: installedSingBox()
  std::string netsh;    // empty: netsh.exe of the system directory
};
std::shared_ptr<CoreSystem> windowsCoreSystem(WinCoreOptions opts);
// The running processes whose image is exactly that executable, in
// snapshot order.
std::vector<int> singBoxPIDs(const std::string& path);

}  // namespace kh
