#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kh {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kh-files-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& rel) { return (dir_ / rel).string(); }

  std::filesystem::path dir_;
};

TEST_F(Files, WriteFileReplacesWholeContent) {
  ASSERT_TRUE(writeFile(path("f"), "a longer first content"));
  ASSERT_TRUE(writeFile(path("f"), "short"));
  EXPECT_EQ(readFile(path("f")).value(), "short");
  ASSERT_TRUE(writeFile(path("f"), ""));
  EXPECT_EQ(readFile(path("f")).value(), "");
  EXPECT_FALSE(writeFile(path("no-such-dir/f"), "x"));
}

TEST_F(Files, AtomicWriteReplacesOrLeavesNoTemporary) {
  ASSERT_TRUE(writeFileAtomic(path("f"), "old"));
  ASSERT_TRUE(writeFileAtomic(path("f"), "new"));
  EXPECT_EQ(readFile(path("f")).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(path("f.tmp")));
  // A directory in the way makes the rename fail after the temporary was
  // written; a missing folder makes the temporary itself fail.
  std::filesystem::create_directories(path("d/inner"));
  EXPECT_FALSE(writeFileAtomic(path("d"), "x"));
  EXPECT_FALSE(std::filesystem::exists(path("d.tmp")));
  EXPECT_FALSE(writeFileAtomic(path("missing/f"), "x"));
  EXPECT_TRUE(std::filesystem::is_directory(path("d")));
}

TEST_F(Files, RemoveFileAndMissingPaths) {
  ASSERT_TRUE(writeFile(path("f"), "x"));
  EXPECT_TRUE(removeFile(path("f")));
  EXPECT_FALSE(std::filesystem::exists(path("f")));
  EXPECT_TRUE(removeFile(path("f")));
  EXPECT_TRUE(removeAll(path("never-there")));
}

TEST_F(Files, RemoveAllTakesTheTreeAndNothingOutside) {
  ASSERT_TRUE(makeDirs(path("tree/a/b")));
  ASSERT_TRUE(writeFile(path("tree/a/b/f"), "x"));
  ASSERT_TRUE(writeFile(path("tree/top"), "x"));
  ASSERT_TRUE(makeDirs(path("outside")));
  ASSERT_TRUE(writeFile(path("outside/keep"), "x"));
  std::error_code ec;
  // A link inside the tree goes; what it points to stays.
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link", ec);
  EXPECT_TRUE(removeAll(path("tree")));
  EXPECT_FALSE(std::filesystem::exists(path("tree")));
  EXPECT_EQ(readFile(path("outside/keep")).value(), "x");
  // A plain file is removed as well.
  EXPECT_TRUE(removeAll(path("outside/keep")));
  EXPECT_FALSE(std::filesystem::exists(path("outside/keep")));
}

// Only a plain file of one name is read; a link (where the system can make
// one here), a second name, a directory are refused as such, a missing file
// is NotFound, and other failures are neither.
TEST_F(Files, ReadRegularFileTakesOnlyAPlainFile) {
  ASSERT_TRUE(writeFile(path("plain"), "x"));
  ASSERT_TRUE(writeFile(path("target"), "secret"));
  ASSERT_TRUE(makeDirs(path("dir")));
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "target", dir_ / "symlink", ec);
  const bool symlinked = !ec && std::filesystem::is_symlink(dir_ / "symlink");
  std::filesystem::create_hard_link(dir_ / "target", dir_ / "second-name", ec);
  ASSERT_FALSE(ec) << ec.message();

  EXPECT_EQ(readRegularFile(path("plain")).value_or("<error>"), "x");
  for (const char* name : {"second-name", "target", "dir"}) {
    auto r = readRegularFile(path(name));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(ErrorKind::NotRegular)) << name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), path(name) + " 不是普通文件");
  }
  if (symlinked) {
    auto r = readRegularFile(path("symlink"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::NotRegular)) << r.error().message();
  }
  auto missing = readRegularFile(path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
#ifndef _WIN32
  // A file used as a directory (Windows calls that a missing path).
  auto under = readRegularFile(path("plain/helper.json"));
  ASSERT_FALSE(under);
  EXPECT_FALSE(under.error().is(ErrorKind::NotFound) || under.error().is(ErrorKind::NotRegular))
      << under.error().message();
#endif
}

}  // namespace
}  // namespace kh
