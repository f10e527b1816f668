// The Linux program from its command line: version, usage and dispatch.
#include <gtest/gtest.h>

#include "linux_run.h"
#include "wire/version.h"

namespace {

using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

TEST(LinuxCli, VersionPrintsTheVersionLine) {
  for (const char* word : {"version", "-v", "--version"}) {
    const auto r = runProgram({helperExe(), word});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, kh::versionLine() + "\n") << word;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
