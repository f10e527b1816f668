#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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
  // The names in the test's folder, sorted.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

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
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
  // A directory in the way makes the rename fail after the temporary was
  // written; a missing folder makes the temporary itself fail.
  std::filesystem::create_directories(path("d/inner"));
  EXPECT_FALSE(writeFileAtomic(path("d"), "x"));
  EXPECT_FALSE(std::filesystem::exists(path("d.tmp")));
  EXPECT_FALSE(writeFileAtomic(path("missing/f"), "x"));
  EXPECT_TRUE(std::filesystem::is_directory(path("d")));
  EXPECT_EQ(names(), (std::vector<std::string>{"d", "f"}));
}

// Whatever lies at the names a temporary could have is somebody else's: a
// file of the old fixed name, a link to another file, a directory. None is
// written, renamed or removed; the write takes a name that is free.
TEST_F(Files, AtomicWriteNeverUsesATakenName) {
  ASSERT_TRUE(writeFile(path("b.json.tmp"), "mine"));
  ASSERT_TRUE(writeFile(path("notes.txt"), "my notes"));
  ASSERT_TRUE(makeDirs(path("taken-dir")));
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "notes.txt", dir_ / "taken-link", ec);
  const bool linked = !ec;
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling", ec);
  const bool dangling = !ec;

  // The default names: the file of the old fixed name stays as it is.
  ASSERT_TRUE(writeFileAtomic(path("b.json"), "backup"));
  EXPECT_EQ(readFile(path("b.json")).value(), "backup");
  EXPECT_EQ(readFile(path("b.json.tmp")).value(), "mine");

  // Links where this system lets a test make them.
  std::vector<std::string> taken = {"b.json.tmp"};
  if (linked) taken.push_back("taken-link");
  if (dangling) taken.push_back("dangling");
  taken.push_back("taken-dir");
  taken.push_back("free");
  std::vector<std::string> tried;
  AtomicWriteSteps steps;
  steps.name = [&](unsigned n) {
    tried.push_back(taken.at(n));
    return path(taken.at(n));
  };
  Status st = writeFileAtomic(path("c.json"), "new", steps);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tried, taken);
  EXPECT_EQ(readFile(path("c.json")).value(), "new");
  EXPECT_EQ(readFile(path("b.json.tmp")).value(), "mine");
  EXPECT_EQ(readFile(path("notes.txt")).value(), "my notes");
  EXPECT_TRUE(std::filesystem::is_directory(path("taken-dir")));
  EXPECT_FALSE(std::filesystem::exists(path("free")));
  if (linked) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "taken-link"));
  }
  if (dangling) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  }
}

// A temporary that could not be made or written is never renamed over the
// target: every name taken by a directory, or a write that fails after its
// file was made, fail the call and leave the target absent.
TEST_F(Files, AtomicWriteRenamesNothingAfterAFailedWrite) {
  ASSERT_TRUE(makeDirs(path("f.tmp/inner")));
  AtomicWriteSteps steps;
  unsigned tries = 0;
  steps.name = [&](unsigned) {
    ++tries;
    return path("f.tmp");
  };
  Status st = writeFileAtomic(path("f"), "x", steps);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Exists)) << st.error().message();
  EXPECT_EQ(tries, kAtomicWriteTries);
  EXPECT_FALSE(std::filesystem::exists(path("f")));
  EXPECT_TRUE(std::filesystem::is_directory(path("f.tmp/inner")));

  // A disk that fills up half-way: the cut file lies there when the write
  // answers, and it must not become the target.
  steps.name = [&](unsigned) { return path("g.tmp"); };
  steps.create = [&](const std::string& p, std::string_view data) -> Status {
    EXPECT_TRUE(writeFile(p, data.substr(0, 1)));
    return Error("write " + p + ": no space left");
  };
  st = writeFileAtomic(path("g"), "xyz", steps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path("g.tmp") + ": no space left");
  EXPECT_FALSE(std::filesystem::exists(path("g")));
}

// The creation itself: a name that is taken in any form is refused as
// Exists and left as it was; a fresh one gets the data whole.
TEST_F(Files, CreateFileSyncedOnlyMakesNewFiles) {
  ASSERT_TRUE(writeFile(path("old"), "old"));
  ASSERT_TRUE(makeDirs(path("dir")));
  for (const char* name : {"old", "dir"}) {
    SCOPED_TRACE(name);
    Status st = createFileSynced(path(name), "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::Exists)) << st.error().message();
  }
  EXPECT_EQ(readFile(path("old")).value(), "old");
  EXPECT_TRUE(std::filesystem::is_directory(path("dir")));
  Status st = createFileSynced(path("missing/f"), "x");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ErrorKind::Exists));
  ASSERT_TRUE(createFileSynced(path("fresh"), std::string(100000, 'z')));
  EXPECT_EQ(readFile(path("fresh")).value(), std::string(100000, 'z'));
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

// The separator is the platform's own, and a relative path the App writes
// with '/' names what its names joined one by one name.
TEST_F(Files, LocalPathJoinsWithThePlatformsSeparator) {
  EXPECT_EQ(pathSeparator(), static_cast<char>(std::filesystem::path::preferred_separator));
  EXPECT_EQ(localPath("rule-set/geo/ip.srs"), joinPath(joinPath("rule-set", "geo"), "ip.srs"));
  EXPECT_EQ(localPath("config.json"), "config.json");
  EXPECT_EQ(localPath(""), "");
  const std::string rel = localPath("a/b/f.json");
  ASSERT_TRUE(makeDirs(parentDir(path(rel))));
  ASSERT_TRUE(writeFile(path(rel), "x"));
  EXPECT_EQ(readFile((dir_ / "a" / "b" / "f.json").string()).value_or("<error>"), "x");
}

// A file with its size, a directory, nothing (NotFound); neither is a link.
TEST_F(Files, StatPathTellsAFileFromADirectory) {
  ASSERT_TRUE(writeFile(path("f"), "12345"));
  ASSERT_TRUE(makeDirs(path("d")));
  auto f = statPath(path("f"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->directory);
  EXPECT_FALSE(f->link);
  EXPECT_EQ(f->size, 5u);
  auto d = statPath(path("d"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->directory);
  EXPECT_FALSE(d->link);
  auto none = statPath(path("none"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound)) << none.error().message();
}

}  // namespace
}  // namespace kh
