// The service's own files where somebody else may write the folder: what is
// planted in their place is neither read, written through nor followed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "planted.h"
#include "policy/policy.h"
#include "service/settings.h"

namespace kh {
namespace {

using khtest::Planted;

// Makes the test's own mode bits the ones files are created with.
class NoUmask {
 public:
  NoUmask() : old_(::umask(0)) {}
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;
  ~NoUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// What a plain file holds; anything else (a FIFO would block) is not read.
std::string slurp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "<not a plain file>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What lstat says is at path: a file type, or 0 for nothing.
mode_t typeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

mode_t typeOf(Planted k) {
  switch (k) {
    case Planted::fifo:
      return S_IFIFO;
    case Planted::symlink:
      return S_IFLNK;
    case Planted::hardLink:
      return S_IFREG;
    case Planted::directory:
      return S_IFDIR;
  }
  return 0;
}

// work/ is where entries are planted (by root, or by the throw-away user
// that owns it then); outside/ holds what they lead to.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kh-hostile-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    fresh();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void fresh() {
    std::filesystem::remove_all(dir_ / "work");
    std::filesystem::remove_all(dir_ / "outside");
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "outside");
  }
  std::string work(const std::string& name) const { return (dir_ / "work" / name).string(); }
  std::string outside(const std::string& name) const { return (dir_ / "outside" / name).string(); }

  // Plants k at work/name leading to a file that holds content: the
  // target is outside/target, or, for a second name made by the
  // unprivileged user (who may link only files of its own), work/mine.
  // The target's path, or "" when planting failed.
  std::string plantAt(Planted k, const std::string& name, const std::string& content,
                      bool byNobody) {
    std::string target = outside("target");
    spit(target, content);
    ::chmod(target.c_str(), 0600);
    if (!byNobody) {
      const int e = khtest::plant(k, work(name), target);
      EXPECT_EQ(e, 0) << std::strerror(e);
      return e == 0 ? target : "";
    }
    if (::chown(work("").c_str(), khtest::kNobody, khtest::kNobody) != 0) {
      ADD_FAILURE() << "chown: " << std::strerror(errno);
      return "";
    }
    if (k == Planted::hardLink) target = work("mine");
    const int e = khtest::asNobody([&] {
      if (k == Planted::hardLink) {
        spit(target, content);
        if (slurp(target) != content) return EIO;
      }
      return khtest::plant(k, work(name), target);
    });
    EXPECT_EQ(e, 0) << (e > 0 ? std::strerror(e) : "could not become the throw-away user");
    return e == 0 ? target : "";
  }

  std::filesystem::path dir_;
};

// Each file the service reads, with what its reader makes of a planted
// entry: true when it refused it.
struct Reader {
  const char* file;
  const char* content;  // what the planted entry leads to
  std::function<bool(const std::string& path)> refuses;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"helper.json", R"({"allow_uids":[1000]})",
       [](const std::string& p) {
         const LoadedSettings s = loadSettings(p);
         return !s.status && s.status.error().is(ErrorKind::NotRegular) &&
                s.settings.allowUIDs.empty();
       }},
      // As the stale clean-up reads it.
      {"config.json", "{}",
       [](const std::string& p) {
         auto r = readRegularFile(p, kMaxConfigBytes);
         return !r && r.error().is(ErrorKind::NotRegular);
       }},
      {"core.pid", "777\n", [](const std::string& p) { return !readPidFile(p).has_value(); }},
      {"core.pid", "777\n",
       [](const std::string& p) {
         // Removed only when it is the service's own file naming that pid.
         removePidFileIf(p, 777);
         return typeAt(p) != 0;
       }},
  };
  return all;
}

// A FIFO, a link, a second name or a directory where a file the service
// reads should be: refused at once, left in place, and what it leads to
// untouched. The second pass plants as an unprivileged user in a folder of
// its own, as the sing-box child could.
TEST_F(HostileFiles, ReadersRefusePlantedEntriesAtOnce) {
  for (bool byNobody : {false, true}) {
    if (byNobody && !khtest::isRoot()) {
      std::cout << "[  SKIPPED ] planting as the throw-away user needs root\n";
      continue;
    }
    for (size_t r = 0; r < readers().size(); ++r) {
      const Reader& reader = readers()[r];
      for (Planted k : khtest::kAllPlanted) {
        SCOPED_TRACE(std::string(reader.file) + " #" + std::to_string(r) + ", " +
                     khtest::plantedName(k) + (byNobody ? ", planted by nobody" : ""));
        fresh();
        const std::string path = work(reader.file);
        const std::string target = plantAt(k, reader.file, reader.content, byNobody);
        ASSERT_FALSE(target.empty());
        bool refused = false;
        {
          khtest::HangGuard guard({path});
          refused = reader.refuses(path);
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(typeAt(path), typeOf(k));
        EXPECT_EQ(slurp(target), reader.content);
      }
    }
  }
}

// The limit is the reader's: a file one byte longer is not read whole.
TEST_F(HostileFiles, ReadRegularFileStopsAtItsLimit) {
  spit(work("f"), "12345");
  EXPECT_EQ(readRegularFile(work("f"), 5).value_or("<error>"), "12345");
  auto over = readRegularFile(work("f"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), work("f") + " 太大（超过 4 字节）");
  // A pid file padded past its limit is not read.
  spit(work("core.pid"), "777" + std::string(100, ' ') + "\n");
  EXPECT_EQ(readPidFile(work("core.pid")), std::nullopt);
}

// Each way the service writes a file.
struct Writer {
  const char* name;
  std::function<Status(const std::string& path, const std::string& data)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"writeFile", [](const std::string& p, const std::string& d) { return writeFile(p, d); }},
      {"writeFileSynced",
       [](const std::string& p, const std::string& d) { return writeFileSynced(p, d); }},
      {"writeFileAtomic",
       [](const std::string& p, const std::string& d) { return writeFileAtomic(p, d); }},
      {"writePidFile",
       [](const std::string& p, const std::string& d) -> Status {
         writePidFile(p, std::stoi(d));
         return {};
       }},
  };
  return all;
}

// A file the service writes is new and its own: mode 0600, one name, and
// whatever lay at its name (a FIFO, a link, a second name of a file
// elsewhere) is replaced, never waited on or written through.
TEST_F(HostileFiles, WritersMakeANewPrivateFile) {
  const NoUmask noUmask;
  const std::string data = "4242\n";
  for (bool byNobody : {false, true}) {
    if (byNobody && !khtest::isRoot()) {
      std::cout << "[  SKIPPED ] planting as the throw-away user needs root\n";
      continue;
    }
    for (const Writer& w : writers()) {
      const std::vector<std::optional<Planted>> kinds = {std::nullopt, Planted::fifo,
                                                         Planted::symlink, Planted::hardLink};
      for (const std::optional<Planted>& k : kinds) {
        SCOPED_TRACE(std::string(w.name) + ", " + (k ? khtest::plantedName(*k) : "nothing there") +
                     (byNobody ? ", planted by nobody" : ""));
        fresh();
        const std::string path = work("core.pid");
        const std::string target = k ? plantAt(*k, "core.pid", "keep\n", byNobody) : "";
        Status st;
        {
          khtest::HangGuard guard({path});
          st = w.write(path, data);
        }
        ASSERT_TRUE(st) << st.error().message();
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(slurp(path), data);
        if (!target.empty()) {
          EXPECT_EQ(slurp(target), "keep\n");
        }
        // No temporary left beside it (the unprivileged user's second name
        // leads to a file of its own there).
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_ / "work"))
          names.push_back(e.path().filename().string());
        std::erase(names, "mine");
        EXPECT_EQ(names, std::vector<std::string>{"core.pid"});
      }
    }
  }
  fresh();
  ASSERT_TRUE(createFileSynced(work("new"), "x"));
  struct stat info {};
  ASSERT_EQ(::stat(work("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A tree that holds links to a folder outside (made by root, or by the
// unprivileged user in a tree of its own) goes; the folder outside stays
// whole. So does the folder a link given as the path itself leads to.
TEST_F(HostileFiles, RemoveAllStaysInTheTree) {
  for (bool byNobody : {false, true}) {
    if (byNobody && !khtest::isRoot()) {
      std::cout << "[  SKIPPED ] planting as the throw-away user needs root\n";
      continue;
    }
    SCOPED_TRACE(byNobody ? "planted by nobody" : "planted by root");
    fresh();
    spit(outside("keep"), "x");
    std::filesystem::create_directories(dir_ / "outside" / "sub");
    spit(outside("sub/keep"), "x");
    const std::string tree = work("tree");
    auto build = [&] {
      const std::string o = outside("");
      int e = ::mkdir(tree.c_str(), 0755) == 0 ? 0 : errno;
      if (e == 0) e = ::mkdir((tree + "/a").c_str(), 0755) == 0 ? 0 : errno;
      if (e == 0) e = khtest::plant(Planted::symlink, tree + "/link", o);
      if (e == 0) e = khtest::plant(Planted::symlink, tree + "/a/deeper", o + "sub");
      if (e == 0) e = khtest::plant(Planted::fifo, tree + "/a/fifo", "");
      return e;
    };
    if (byNobody) {
      ASSERT_EQ(::chown(work("").c_str(), khtest::kNobody, khtest::kNobody), 0);
      ASSERT_EQ(khtest::asNobody(build), 0);
    } else {
      ASSERT_EQ(build(), 0);
    }
    Status st;
    {
      khtest::HangGuard guard({tree + "/a/fifo"});
      st = removeAll(tree);
    }
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(typeAt(tree), 0u);
    EXPECT_EQ(slurp(outside("keep")), "x");
    EXPECT_EQ(slurp(outside("sub/keep")), "x");
  }
  ASSERT_EQ(khtest::plant(Planted::symlink, work("to-outside"), outside("")), 0);
  EXPECT_TRUE(removeAll(work("to-outside")));
  EXPECT_EQ(typeAt(work("to-outside")), 0u);
  EXPECT_EQ(slurp(outside("keep")), "x");
}

// A directory swapped for a link to a folder outside while the removal is
// inside it: the names still to go are removed from the directory that was
// opened, never through the link. The swap is made the moment the first
// entry goes, which inotify reports.
TEST_F(HostileFiles, RemoveAllIsNotLedOutByASwap) {
  constexpr int kNames = 2000;
  const std::string tree = work("tree");
  std::filesystem::create_directories(tree + "/a");
  for (int i = 0; i < kNames; ++i) {
    spit(tree + "/a/n" + std::to_string(i), "in");
    spit(outside("n" + std::to_string(i)), "keep");
  }
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(in, (tree + "/a").c_str(), IN_DELETE), 0);
  bool swapped = false;
  std::thread swapper([&] {
    // Bounded, so that a removal that never reaches a/ ends the test too.
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    swapped = ::rename((tree + "/a").c_str(), (tree + "/moved").c_str()) == 0 &&
              ::symlink(outside("").c_str(), (tree + "/a").c_str()) == 0;
  });
  // Whatever it answers: the swapped tree is not its to finish.
  (void)removeAll(tree);
  swapper.join();
  ::close(in);
  EXPECT_TRUE(swapped);
  int kept = 0;
  for (int i = 0; i < kNames; ++i) kept += slurp(outside("n" + std::to_string(i))) == "keep";
  EXPECT_EQ(kept, kNames);
}

// The mode and owner of a folder and of everything in it, one line each:
// equal before and after when nothing reached it.
std::vector<std::string> snapshot(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto line = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out.push_back(p.string() + " gone");
    } else {
      out.push_back(fmt::format("{} {:o} {}:{}", p.string(), st.st_mode, st.st_uid, st.st_gid));
    }
  };
  line(dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) line(e.path());
  std::sort(out.begin() + 1, out.end());
  return out;
}

// The outcome of a call, as one text: "ok", or the error's message.
std::string outcome(const Status& st) { return st ? "ok" : st.error().message(); }

// Each directory call the service makes on its run and work directories,
// where it acts on work/link, or on a level below it.
struct DirCall {
  const char* name;
  const char* at;  // below work/
  std::function<std::string(const std::string& path)> call;
  // What it must answer: {0} is the path it was given, {1} the link's.
  const char* expect;
};

const std::vector<DirCall>& dirCalls() {
  static const std::vector<DirCall> all = {
      {"makeDirs", "link", [](const std::string& p) { return outcome(makeDirs(p)); },
       "mkdir {0}: {1} 是链接"},
      {"makeDirs", "link/sub/deeper", [](const std::string& p) { return outcome(makeDirs(p)); },
       "mkdir {0}: {1} 是链接"},
      {"restrictToOwner", "link", [](const std::string& p) { return outcome(restrictToOwner(p)); },
       "chmod {0}: {1} 是链接"},
      {"restrictToOwner", "link/sub",
       [](const std::string& p) { return outcome(restrictToOwner(p)); }, "chmod {0}: {1} 是链接"},
      {"statPath", "link",
       [](const std::string& p) -> std::string {
         auto info = statPath(p);
         if (!info) return info.error().message();
         return fmt::format("link={} directory={}", info->link, info->directory);
       },
       "link=true directory=false"},
  };
  return all;
}

// A link where the service makes, restricts or looks at a directory, to a
// folder outside or to a file there, planted by root or by the
// unprivileged user in a folder of its own: the call refuses it (statPath
// reports the link itself) and outside nothing changes, no mode, no
// owner, no new entry.
TEST_F(HostileFiles, DirectoryCallsNeverGoThroughALink) {
  for (bool byNobody : {false, true}) {
    if (byNobody && !khtest::isRoot()) {
      std::cout << "[  SKIPPED ] planting as the throw-away user needs root\n";
      continue;
    }
    for (bool toFile : {false, true}) {
      for (const DirCall& c : dirCalls()) {
        SCOPED_TRACE(std::string(c.name) + " " + c.at + (toFile ? ", to a file" : ", to a folder") +
                     (byNobody ? ", planted by nobody" : ""));
        fresh();
        std::filesystem::create_directories(dir_ / "outside" / "sub");
        spit(outside("target"), "keep");
        ::chmod(outside("").c_str(), 0755);
        ::chmod(outside("sub").c_str(), 0755);
        ::chmod(outside("target").c_str(), 0644);
        const std::string to = toFile ? outside("target") : outside("");
        if (byNobody) {
          ASSERT_EQ(::chown(work("").c_str(), khtest::kNobody, khtest::kNobody), 0);
          ASSERT_EQ(
              khtest::asNobody([&] { return khtest::plant(Planted::symlink, work("link"), to); }),
              0);
        } else {
          ASSERT_EQ(khtest::plant(Planted::symlink, work("link"), to), 0);
        }
        const std::vector<std::string> before = snapshot(dir_ / "outside");
        const std::string path = work(c.at);
        EXPECT_EQ(c.call(path), fmt::format(fmt::runtime(c.expect), path, work("link")));
        EXPECT_EQ(snapshot(dir_ / "outside"), before);
        EXPECT_EQ(typeAt(work("link")), static_cast<mode_t>(S_IFLNK));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "work"), {}), 1);
      }
    }
  }
}

// The directories makeDirs makes have the mode they always had (0777 less
// the umask) and a second call finds them; restrictToOwner makes one 0700.
// Anything but a directory at a level fails with its name, a FIFO at once;
// a missing directory is NotFound to restrictToOwner.
TEST_F(HostileFiles, MakeDirsAndRestrictToOwnerOnPlainGround) {
  const NoUmask noUmask;
  ASSERT_TRUE(makeDirs(work("a/b/c")));
  ASSERT_TRUE(makeDirs(work("a/./b//c/")));
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(work(level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << level;
  }
  ASSERT_TRUE(restrictToOwner(work("a/b")));
  struct stat st {};
  ASSERT_EQ(::lstat(work("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  spit(work("file"), "x");
  ASSERT_EQ(::mkfifo(work("fifo").c_str(), 0600), 0);
  struct Case {
    const char* at;
    const char* blocker;  // the level that is not a directory
  };
  for (const Case& c : {Case{"file", "file"}, Case{"file/sub", "file"}, Case{"fifo", "fifo"},
                        Case{"fifo/sub", "fifo"}}) {
    SCOPED_TRACE(c.at);
    khtest::HangGuard guard({work("fifo")});
    EXPECT_EQ(outcome(makeDirs(work(c.at))),
              "mkdir " + work(c.at) + ": " + work(c.blocker) + " 不是目录");
    EXPECT_EQ(outcome(restrictToOwner(work(c.at))),
              "chmod " + work(c.at) + ": " + work(c.blocker) + " 不是目录");
  }
  EXPECT_EQ(typeAt(work("file")), static_cast<mode_t>(S_IFREG));
  Status missing = restrictToOwner(work("none/sub"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_EQ(typeAt(work("none")), 0u);
}

}  // namespace
}  // namespace kh
