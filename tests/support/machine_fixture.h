// Tests of the installed program: the machine's one service, pipe and data
// directory, which their suites hold as kMachineNames (test_locks.h). Each
// starts and ends with no service, no process of its program directories,
// no data directory and none moved aside; a failure shows the service's log.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "core/core_windows.h"
#include "program_dir.h"
#include "temp_dir.h"
#include "test_locks.h"
#include "winsys/proc.h"
#include "winsys/service.h"
#include "winsys_fixture.h"

namespace khtest {

// Data directories moved aside: "<data>.untrusted-<ns>".
inline std::vector<std::string> asideDataDirs() {
  const std::string data = kh::helperDataDir();
  std::vector<std::string> found;
  for (const auto& name : findNames(data + ".untrusted-*"))
    found.push_back(kh::parentDir(data) + "\\" + name);
  return found;
}

// Tests that create, start or remove services: they hold the machine's
// names (test_locks.h), and skip where the service manager is closed to them.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locked_ = requireLocks(kMachineNames, "uses the service manager");
    if (!locked_) GTEST_FAIL() << "not run";
    scm_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm_) GTEST_SKIP() << "no service control manager access: " << GetLastError();
  }
  SC_HANDLE scm() const { return scm_.get(); }
  // Whether the test holds the machine's names, so may clean up after itself.
  bool locked() const { return locked_; }

 private:
  kh::winsys::ScHandle scm_;
  bool locked_ = false;
};

class MachineTest : public ServiceManagerTest {
 protected:
  void SetUp() override {
    ServiceManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cleanMachine();
  }
  void TearDown() override {
    if (!locked()) return;
    if (HasFailure()) std::fprintf(stderr, "--- helper.log\n%s---\n", log().c_str());
    cleanMachine();
  }

  // A program directory of this test, named name under a fresh temporary one.
  ProgramDir& program(std::string_view tag, std::string_view name) {
    dirs_.push_back(std::make_unique<ProgramDir>(tag, name));
    return *dirs_.back();
  }
  static std::string log() { return readFile(kh::helperDataDir() + "\\helper.log"); }

  void cleanMachine() {
    (void)kh::winsys::RemoveService("KestruneHelper", {});
    for (const auto& d : dirs_)
      for (const auto& exe : {d->exe, d->singBox})
        for (int pid : kh::singBoxPIDs(exe)) (void)kh::winsys::KillProcess(pid, 1);
    removeTree(kh::helperDataDir());
    for (const auto& aside : asideDataDirs()) removeTree(aside);
  }

 private:
  std::vector<std::unique_ptr<ProgramDir>> dirs_;
};

}  // namespace khtest
