// A program directory as the installer lays it out: the helper and the
// stand-in sing-box in a folder of their own under a fresh temporary one.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "run_exe.h"
#include "temp_dir.h"
#include "winsys_fixture.h"

namespace khtest {

struct ProgramDir {
  TempDir tmp;
  std::string dir, exe, singBox;
  ProgramDir(std::string_view tag, std::string_view name)
      : tmp(tag),
        dir(tmp / name),
        exe(dir + "\\kestrune-helper.exe"),
        singBox(dir + "\\sing-box.exe") {
    CreateDirectoryW(kh::winsys::toWide(dir).c_str(), nullptr);
    CopyFileW(helperExe().c_str(), kh::winsys::toWide(exe).c_str(), FALSE);
    CopyFileW(kh::winsys::toWide(fakeSingbox()).c_str(), kh::winsys::toWide(singBox).c_str(),
              FALSE);
  }
  ExeRun run(const std::vector<std::string>& args, HANDLE token = nullptr) const {
    std::vector<std::wstring> wide;
    for (const auto& a : args) wide.push_back(kh::winsys::toWide(a));
    return runExeToFiles(kh::winsys::toWide(exe), wide, tmp.path(), token);
  }
};

}  // namespace khtest
