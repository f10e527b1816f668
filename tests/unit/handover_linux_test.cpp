// Handing a tree over to another user: all of it, and nothing outside it
// whatever was planted in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "linsys/handover.h"
#include "planted.h"
#include "temp_dir.h"

namespace kh::linsys {
namespace {

// Builds small root-owned trees in a temporary directory, hands them to uid 65534 and reads owner
// and mode back with lstat. The clean tree must change hands completely. With a foreign entry
// planted, the call must fail and leave a decoy outside the tree as it was. Changing owners needs
// root, so those tests skip otherwise; the path test checks only the form of the path and runs as
// any user.
constexpr uint32_t kNobody = 65534;

// The defaulted comparison covers uid, gid and mode together, so one expectation catches a change
// in any of them.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Owner&) const = default;
};

// Uses lstat, so a link would report itself and not its target. The mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The chmod sets the exact mode whatever the umask is. A failed assertion leaves only this
// function; the caller goes on.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  ASSERT_TRUE(writeFile(path, text)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The service's new tree: run/core with a file and a nested folder.
struct Tree {
  // Must stay the first member: run and core are initialised from it, in declaration order.
  khtest::TempDir top{"handover"};
  std::string run = top / "run";
  std::string core = run + "/core";
  Tree() {
    EXPECT_EQ(::mkdir(run.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(core.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((core + "/rules").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir((core + "/rules/deep").c_str(), 0755), 0);
    put(core + "/config.json", "{}");
    put(core + "/rules/a.srs", "a");
    put(core + "/rules/deep/b.srs", "b");
  }
};

TEST(HandOverDir, TheWholeTreeBecomesTheUsersAndItsParentPassable) {
  if (!khtest::isRoot()) GTEST_SKIP() << "a chown to another user is root's";
  Tree t;
  const Owner top = ownerOf(t.top.path());
  ASSERT_TRUE(HandOverDir(t.core, kNobody, kNobody));
  for (const char* d : {"", "/rules", "/rules/deep"})
    EXPECT_EQ(ownerOf(t.core + d), (Owner{kNobody, kNobody, 0700})) << d;
  for (const char* f : {"/config.json", "/rules/a.srs", "/rules/deep/b.srs"})
    EXPECT_EQ(ownerOf(t.core + f), (Owner{kNobody, kNobody, 0600})) << f;
  // The parent stays root's and goes from 0700 to 0711: others can pass through to core but cannot
  // list run.
  EXPECT_EQ(ownerOf(t.run), (Owner{0, 0, 0711}));
  EXPECT_EQ(ownerOf(t.top.path()), top);  // the installer's, not ours to open
  // Again over a tree that is already the user's: nothing of ours any more.
  const Status again = HandOverDir(t.core, kNobody, kNobody);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("不是 helper 自己写的普通文件或目录"), std::string::npos)
      << again.error().message();
}

// Whatever is planted, the call fails and a root-owned decoy outside the
// tree keeps its owner, mode and content.
TEST(HandOverDir, APlantedEntryNeverLeadsOutOfTheTree) {
  if (!khtest::isRoot()) GTEST_SKIP() << "a chown to another user is root's";
  struct Case {
    const char* name;
    std::function<void(const Tree&, const std::string& decoyDir, const std::string& decoy)> plant;
    const char* error;
  };
  // The old entry goes first because symlink fails on a name that exists.
  const auto replace = [](const std::string& path, const std::string& target) {
    (void)removeAll(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  };
  const Case cases[] = {
      {"a file is a link to a file outside",
       [&](const Tree& t, const std::string&, const std::string& decoy) {
         replace(t.core + "/config.json", decoy);
       },
       "/core/config.json 是链接"},
      {"a folder is a link to a folder outside",
       [&](const Tree& t, const std::string& decoyDir, const std::string&) {
         replace(t.core + "/rules", decoyDir);
       },
       "/core/rules 是链接"},
      {"the folder itself is a link",
       [&](const Tree& t, const std::string& decoyDir, const std::string&) {
         replace(t.core, decoyDir);
       },
       "/core 是链接"},
      {"a level above is a link",
       [&](const Tree& t, const std::string& decoyDir, const std::string&) {
         // Gives the decoy its own core, so the path still resolves through the link and the call
         // cannot fail merely because core is missing.
         ASSERT_EQ(::mkdir((decoyDir + "/core").c_str(), 0755), 0);
         replace(t.run, decoyDir);
       },
       "/run 是链接"},
      {"a second name of a file outside",
       [&](const Tree& t, const std::string&, const std::string& decoy) {
         // By type and owner this is an ordinary file of root's; only its link count of 2 gives it
         // away.
         ASSERT_EQ(khtest::plant(khtest::Planted::hardLink, t.core + "/rules/deep/x", decoy), 0);
       },
       "不是 helper 自己写的普通文件或目录"},
      {"a FIFO",
       [&](const Tree& t, const std::string&, const std::string&) {
         ASSERT_EQ(khtest::plant(khtest::Planted::fifo, t.core + "/rules/f", ""), 0);
       },
       "不是 helper 自己写的普通文件或目录"},
      {"an entry of the user's",
       [&](const Tree& t, const std::string&, const std::string&) {
         put(t.core + "/rules/theirs", "x");
         ASSERT_EQ(::chown((t.core + "/rules/theirs").c_str(), kNobody, kNobody), 0);
       },
       "不是 helper 自己写的普通文件或目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and decoy for each case, since planting destroys parts of the tree.
    Tree t;
    const std::string decoyDir = t.top / "decoy";
    const std::string decoy = decoyDir + "/secret";
    ASSERT_EQ(::mkdir(decoyDir.c_str(), 0755), 0);
    put(decoy, "secret");
    c.plant(t, decoyDir, decoy);
    // Taken after planting, so that a difference can only come from HandOverDir.
    const Owner dirBefore = ownerOf(decoyDir), fileBefore = ownerOf(decoy);
    // Created before the call, because opening a FIFO that has no other end can block.
    khtest::HangGuard guard({t.core + "/rules/f"});
    const Status st = HandOverDir(t.core, kNobody, kNobody);
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(ownerOf(decoyDir), dirBefore);
    EXPECT_EQ(ownerOf(decoy), fileBefore);
    EXPECT_EQ(readFile(decoy).value_or(""), "secret");
  }
}

TEST(HandOverDir, OnlyACleanAbsolutePath) {
  for (const char* p : {"", "relative/core", "/", "/tmp/../etc"}) {
    SCOPED_TRACE(p);
    const Status st = HandOverDir(p, kNobody, kNobody);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("不是不含 .. 的绝对路径"), std::string::npos)
        << st.error().message();
  }
}

}  // namespace
}  // namespace kh::linsys
