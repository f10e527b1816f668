// The read-only directory rules on real directories. Wine shows a DACL as
// Unix mode bits (an entry for anyone else becomes Everyone) and owns every
// file by the running user, so "someone else may" reads as Everyone here
// and an untrusted owner is shown by leaving this account out of the
// trusted set.
#include "winsys/dir_rules.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "winsys/peer.h"
#include "winsys/secure.h"
#include "winsys_fixture.h"

namespace kh {
namespace {

using khtest::TempDir;
using winsys::toWide;

// Only the three built-in trustees: this account, which owns everything
// under Wine, is then a stranger.
winsys::Trusted builtinsOnly() {
  return {{std::string(winsys::kSidLocalSystem), std::string(winsys::kSidAdministrators),
           std::string(winsys::kSidTrustedInstaller)}};
}

void expectOutcome(const Status& st, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st) << "passed, wanted: " << want;
    EXPECT_NE(st.error().message().find(want), std::string::npos) << st.error().message();
  }
}

TEST(DirRules, DataDirectory) {
  TempDir root("rules-data");
  struct Row {
    const char* what;
    std::function<std::string()> arrange;  // the directory to check
    std::string want;                      // "" passes, else in the message
    bool builtinsOnly = false;
  } rows[] = {
      {"created admin-only",
       [&] {
         const std::string d = root / "made";
         EXPECT_TRUE(winsys::mkdirSDDL(d, winsys::kAdminOnlyCreateSDDL));
         return d;
       },
       ""},
      {"users may read",
       [&] {
         const std::string d = root / "readable";
         EXPECT_TRUE(winsys::mkdirSDDL(d, winsys::kAdminOnlyCreateSDDL));
         EXPECT_TRUE(
             winsys::SetDirSDDL(d, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
         return d;
       },
       "能进（权限 0x200a9）"},
      {"missing", [&] { return root / "absent"; }, "absent 不在"},
      {"a file",
       [&] {
         const std::string f = root / "file";
         khtest::writeFile(f, "x");
         return f;
       },
       "file 不是目录"},
      {"owned by someone else",
       [&] {
         const std::string d = root / "foreign";
         EXPECT_TRUE(winsys::mkdirSDDL(d, winsys::kAdminOnlyCreateSDDL));
         return d;
       },
       "的所有者是 S-1-5-21-", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.builtinsOnly && !khtest::underWine()) continue;
    const std::string dir = row.arrange();
    expectOutcome(winsys::CheckAdminOnlyDir(
                      dir, row.builtinsOnly ? builtinsOnly() : winsys::TrustedForRules()),
                  row.want);
  }
}

// Permissions that may not be read are what an ordinary user sees of a
// directory kept right; any other failure to read them is no pass.
TEST(DirRules, DataDirectoryWhosePermissionsCannotBeRead) {
  TempDir root("rules-unread");
  const std::string dir = root / "made";
  ASSERT_TRUE(winsys::mkdirSDDL(dir, winsys::kAdminOnlyCreateSDDL));
  struct Row {
    const char* what;
    Error error;
    std::string want;  // "" passes
  } rows[] = {
      {"access denied", winsys::sysError("读不了：", ERROR_ACCESS_DENIED), ""},
      {"sharing violation", winsys::sysError("读不了：", ERROR_SHARING_VIOLATION),
       "读不了：" + winsys::errorText(ERROR_SHARING_VIOLATION)},
      {"not supported", winsys::sysError("读不了：", ERROR_NOT_SUPPORTED),
       "读不了：" + winsys::errorText(ERROR_NOT_SUPPORTED)},
      {"no owner, no system code", Error("made 没有所有者"), "made 没有所有者"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> asked;
    auto read = [&](const std::string& p) -> Result<winsys::Descriptor> {
      asked.push_back(p);
      return row.error;
    };
    expectOutcome(winsys::CheckAdminOnlyDir(dir, winsys::TrustedForRules(), read), row.want);
    EXPECT_EQ(asked, std::vector<std::string>{dir});
  }
}

TEST(DirRules, DataDirectoryThatIsALink) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  TempDir root("rules-link");
  TempDir target("rules-target");
  const std::string link = root / "link";
  ASSERT_TRUE(khtest::runUnix(
      "/usr/bin/ln",
      {"-s", khtest::unixPath(target.path()), khtest::unixPath(root.path()) + "/link"},
      [&] { return khtest::exists(link); }));
  expectOutcome(winsys::CheckAdminOnlyDir(link, winsys::TrustedForRules()), "link 是链接");
  khtest::runUnix("/usr/bin/rm", {"-f", khtest::unixPath(root.path()) + "/link"},
                  [&] { return !khtest::exists(link); });
}

// The program directory, its two programs and the way to it.
TEST(DirRules, ProgramDirectory) {
  constexpr std::string_view kInstalled =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  constexpr std::string_view kEveryoneChanges =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)";
  struct Row {
    const char* what;
    std::function<void(const std::string& way, const std::string& dir)> arrange;
    std::string want;  // "" passes; {dir} and {way} stand for the paths
    bool builtinsOnly = false;
  } rows[] = {
      {"as installed", {}, ""},
      {"sing-box missing is left to its own check",
       [](const std::string&, const std::string& dir) {
         EXPECT_TRUE(DeleteFileW(toWide(dir + "\\sing-box.exe").c_str()));
       },
       ""},
      {"everyone may change the directory",
       [&](const std::string&, const std::string& dir) {
         EXPECT_TRUE(winsys::SetDirSDDL(dir, kEveryoneChanges));
       },
       "{dir} 让 Everyone 能改"},
      {"everyone may write sing-box",
       [](const std::string&, const std::string& dir) {
         EXPECT_TRUE(winsys::SetDirSDDL(dir + "\\sing-box.exe",
                                        "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1201bf;;;WD)"));
       },
       "{dir}\\sing-box.exe 让 Everyone 能改"},
      {"the folder above lets everyone move it",
       [&](const std::string& way, const std::string&) {
         EXPECT_TRUE(winsys::SetDirSDDL(way, kEveryoneChanges));
       },
       "{way} 让 Everyone 能删掉或挪走 {dir}"},
      {"owned by someone else", {}, "{dir} 的所有者是 S-1-5-21-", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.builtinsOnly && !khtest::underWine()) continue;
    TempDir root("rules-prog");
    const std::string way = root / "Apps";
    const std::string dir = way + "\\Kestrune";
    ASSERT_TRUE(CreateDirectoryW(toWide(way).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
    ASSERT_TRUE(winsys::SetDirSDDL(way, kInstalled));
    const std::vector<std::string> files{dir + "\\kestrune-helper.exe", dir + "\\sing-box.exe"};
    for (const auto& f : files) khtest::writeFile(f, "MZ");
    ASSERT_TRUE(winsys::SetDirSDDL(dir, kInstalled));
    if (row.arrange) row.arrange(way, dir);
    std::string want = row.want;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir}, {"{way}", way}})
      for (size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, key.size(), value);
    expectOutcome(winsys::CheckProgramDir(
                      dir, files, row.builtinsOnly ? builtinsOnly() : winsys::TrustedForRules()),
                  want);
  }
}

}  // namespace
}  // namespace kh
