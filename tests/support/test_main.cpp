// The Windows tests' main: gtest's, whose program starts are checked
// against the test's locks; with --kh_list_locks it prints every test's
// locks for ctest instead (test_locks.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "run_exe.h"
#include "test_locks.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--kh_list_locks") return khtest::printLocks(stdout);
  khtest::setStartCheck(&khtest::startHoldsItsLocks);
  return RUN_ALL_TESTS();
}
