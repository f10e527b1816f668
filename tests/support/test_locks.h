// What a test shares with every other program on the machine, and so never
// with another test under ctest -j. A suite says so beside its fixture, a
// single test after its body:
//
//   class Install : public khtest::MachineTest { ... };
//   KH_SUITE_LOCKS(Install, khtest::kMachineNames);
//   KH_TEST_LOCKS(Install, RepairReportsTheElevatedInstall, khtest::kAlone);
//
// (a suite without a fixture of its own gets one with its locks:
// KH_LOCKED_SUITE(E2ERun, khtest::kMachineNames), and TEST_F). Both name the fixture or the test as
// C++ does, so a rename that misses them does not build, and a declaration whose tests have gone
// fails the listing. `win_tests --kh_list_locks` prints what every test holds, and
// tests/win_locks.cmake hands that to ctest. The fixtures and program starts that use these things
// call requireLocks, which fails a test that holds less.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/unicode.h"
#include "base/win32.h"

namespace khtest {

enum Lock : unsigned {
  // The service KestruneHelper, its pipe and data directory, and services
  // of a test's own: Wine's manager refuses every start (1055) while one
  // service is still starting.
  kMachineNames = 1u << 0,
  // The user's proxy settings and their restore at logon.
  kUserProxy = 1u << 1,
  // No other test at all (RUN_SERIAL): ShellExecuteEx makes Wine start its
  // desktop process, which inherits the test's output pipe and lives while
  // any other Wine program runs.
  kAlone = 1u << 2,
};

struct LockName {
  Lock lock;
  const char* ctest;     // the resource lock, or "alone" for RUN_SERIAL
  const char* constant;  // as a declaration writes it
};
inline constexpr LockName kLockNames[] = {
    {kMachineNames, "kestrune_machine_names", "khtest::kMachineNames"},
    {kUserProxy, "kestrune_user_proxy", "khtest::kUserProxy"},
    {kAlone, "alone", "khtest::kAlone"},
};

// Declarations by suite ("Install") and by test ("Install.Repair...").
inline std::map<std::string, unsigned, std::less<>>& declaredLocks() {
  static std::map<std::string, unsigned, std::less<>> declared;
  return declared;
}
inline bool declareLocks(const char* name, unsigned locks) {
  declaredLocks()[name] |= locks;
  return true;
}

// A parameterised test's suite and name carry an instance prefix and an
// index ("Inst/Suite", "Name/0"); a declaration names neither.
inline std::string_view declaredSuite(std::string_view suite) {
  const size_t slash = suite.rfind('/');
  return slash == std::string_view::npos ? suite : suite.substr(slash + 1);
}
inline std::string declaredTest(std::string_view suite, std::string_view name) {
  return std::string(declaredSuite(suite)) + "." + std::string(name.substr(0, name.find('/')));
}

inline unsigned locksOf(std::string_view suite, std::string_view name) {
  const auto& declared = declaredLocks();
  unsigned locks = 0;
  if (auto it = declared.find(declaredSuite(suite)); it != declared.end()) locks |= it->second;
  if (auto it = declared.find(declaredTest(suite, name)); it != declared.end()) locks |= it->second;
  return locks;
}

// Fails the current test unless it holds every lock of need; what says
// what it was about to do. Outside a test all is allowed.
inline bool requireLocks(unsigned need, std::string_view what) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!t) return true;
  const unsigned held = locksOf(t->test_suite_name(), t->name());
  const unsigned missing = need & ~held;
  if (!missing) return true;
  std::string ctest, constants;
  for (const LockName& n : kLockNames) {
    if (missing & n.lock) ctest += std::string(ctest.empty() ? "" : " and ") + n.ctest;
    if ((held | missing) & n.lock)
      constants += std::string(constants.empty() ? "" : " | ") + n.constant;
  }
  ADD_FAILURE() << t->test_suite_name() << "." << t->name() << " " << what << " without holding "
                << ctest << ": declare KH_SUITE_LOCKS(" << declaredSuite(t->test_suite_name())
                << ", " << constants << ") beside its fixture (tests/support/test_locks.h)";
  return false;
}

// What a start of the program under test needs, by its command: the
// service's commands and run under the program's own name (which secures
// the machine's data directory) use the machine's names, repair also goes
// through the shell, and sysproxy's changes touch the user's settings.
inline unsigned locksOfStart(const std::string& exe, const std::vector<std::string>& args) {
  const std::string base = exe.substr(exe.find_last_of("\\/") + 1);
  if (args.empty() || !kh::equalFold(base, "kestrune-helper.exe")) return 0;
  const std::string& word = args[0];
  if (word == "repair") return kMachineNames | kAlone;
  if (word == "install" || word == "allow" || word == "uninstall" || word == "run")
    return kMachineNames;
  if (word == "sysproxy" && args.size() > 1 && args[1] != "status") return kUserProxy;
  return 0;
}

// For run_exe's setStartCheck: a start the test does not hold the locks
// for fails it and does not happen.
inline bool startHoldsItsLocks(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::vector<std::string> words;
  for (const auto& a : args) words.push_back(kh::winsys::fromWide(a));
  const unsigned need = locksOfStart(kh::winsys::fromWide(exe), words);
  if (!need) return true;
  std::string command = "runs kestrune-helper";
  for (size_t i = 0; i < words.size() && i < 2; ++i) command += " " + words[i];
  return requireLocks(need, command);
}

// One line per test that holds anything: its name, then its ctest lock
// names and "alone". A declaration that names no test fails the listing.
inline int printLocks(std::FILE* out) {
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  std::set<std::string, std::less<>> known;
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *all.GetTestSuite(i);
    known.emplace(declaredSuite(s.name()));
    for (int j = 0; j < s.total_test_count(); ++j)
      known.insert(declaredTest(s.name(), s.GetTestInfo(j)->name()));
  }
  int stale = 0;
  for (const auto& [name, locks] : declaredLocks()) {
    if (known.count(name)) continue;
    std::fprintf(stderr, "locks declared for %s, which is no test or suite\n", name.c_str());
    ++stale;
  }
  if (stale) return 1;
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *all.GetTestSuite(i);
    for (int j = 0; j < s.total_test_count(); ++j) {
      const ::testing::TestInfo& t = *s.GetTestInfo(j);
      const unsigned locks = locksOf(s.name(), t.name());
      if (!locks) continue;
      std::string line = std::string(s.name()) + "." + t.name();
      for (const LockName& n : kLockNames)
        if (locks & n.lock) line += std::string(" ") + n.ctest;
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace khtest

// The suite whose fixture is Fixture holds locks (Lock values, or-ed).
#define KH_SUITE_LOCKS(Fixture, locks)                                                  \
  static_assert(std::is_base_of_v<::testing::Test, Fixture>, #Fixture " is a fixture"); \
  [[maybe_unused]] const bool kh_suite_locks_##Fixture = ::khtest::declareLocks(#Fixture, locks)

// A suite of TEST_F with no fixture of its own, and its locks.
#define KH_LOCKED_SUITE(Suite, locks) \
  using Suite = ::testing::Test;      \
  KH_SUITE_LOCKS(Suite, locks)

// The one test Suite.Test (after its body) holds locks beyond its suite's.
#define KH_TEST_LOCKS(Suite, Test, locks)                             \
  static_assert(std::is_class_v<GTEST_TEST_CLASS_NAME_(Suite, Test)>, \
                #Suite "." #Test " is a test");                       \
  [[maybe_unused]] const bool kh_test_locks_##Suite##_##Test =        \
      ::khtest::declareLocks(#Suite "." #Test, locks)
