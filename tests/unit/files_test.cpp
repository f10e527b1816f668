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

}  // namespace
}  // namespace kh
