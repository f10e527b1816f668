#include "cmd/install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/sidtext.h"

namespace kh {
namespace {

TEST(SidText, OnlyTheWrittenOutForm) {
  struct Case {
    const char* text;
    bool sid;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-21-1-2-3-1001", true},
      {"s-1-5-21-1-2-3-1001", true},
      {"S-1-5", true},
      {"S-1-16-12288", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      // SDDL aliases the system's converter would also take.
      {"WD", false},
      {"AU", false},
      {"SY", false},
      {"BA", false},
      {"", false},
      {"S", false},
      {"S-", false},
      {"S-1", false},
      {"S-1-", false},
      {"S-1-5-32-", false},
      {"S-2-5-18", false},
      {"S-1-5--18", false},
      {"S-1-x", false},
      {" S-1-5-18", false},
      {"S-1-5-18 ", false},
      {"S-1-5-21-1\")(A;;GA;;;WD", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
      {"S-1-123456789012345678901", false},
      // An authority holds 48 bits, a sub-authority 32.
      {"S-1-281474976710655-1", true},
      {"S-1-281474976710656-1", false},
      {"S-1-5-21-1-2-3-4294967295", true},
      {"S-1-5-21-1-2-3-4294967296", false},
      {"S-1-5-21-1-2-3-18446744073709551617", false},  // wraps to 1 in 64 bits
      {"S-1-5-0000000000000000000000018", true},
      {"S-01-5-18", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSidText(c.text), c.sid) << c.text;
}

TEST(SidText, OneSpellingPerSid) {
  struct Case {
    const char* text;
    const char* canonical;  // "" when it is no SID
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"s-1-5-21-1-2-3-01002", "S-1-5-21-1-2-3-1002"},
      {"S-01-005-0", "S-1-5-0"},
      {"S-1-5-0000000000000000000000018", "S-1-5-18"},
      {"S-1-4294967296-1", "S-1-4294967296-1"},
      {"S-1-5-21-1-2-3-4294967296", ""},
      {"WD", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonicalSid(c.text).value_or(""), std::string(c.canonical)) << c.text;

  struct Pair {
    const char *a, *b;
    bool same;
  } pairs[] = {
      {"S-1-5-21-1-2-3-1002", "s-1-5-21-1-2-3-01002", true},
      {"S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-10020", false},
      {"S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-1002-0", false},
      {"alice", "ALICE", true},  // no SIDs: compared as text
      {"S-1-5-18", "s-1-5-18x", false},
      {"", "", true},
  };
  for (const auto& p : pairs) EXPECT_EQ(sameSid(p.a, p.b), p.same) << p.a << " " << p.b;
}

TEST(InstallSettings, AllowSidsAreCheckedFirstAndAddedOnce) {
  const auto canonical = [](const std::string& s) -> Result<std::string> {
    if (auto c = canonicalSid(s)) return *c;
    return Error("不是 SID：" + s);
  };
  struct Case {
    std::vector<std::string> before, add;
    std::string err;  // "" for success
    std::vector<std::string> after;
  } cases[] = {
      {{}, {"S-1-5-21-1-2-3-1001"}, "", {"S-1-5-21-1-2-3-1001"}},
      {{"S-1-5-21-1-2-3-1001"},
       {"s-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"},
       "",
       {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}},
      // A bad one anywhere leaves the record as it was.
      {{"S-1-5-21-1-2-3-1001"},
       {"S-1-5-21-1-2-3-1002", "WD"},
       "不是 SID：WD",
       {"S-1-5-21-1-2-3-1001"}},
      {{}, {"AU", "S-1-x"}, "不是 SID：AU", {}},
      // Kept in one spelling, so a later comparison finds the same user.
      {{"S-1-5-21-1-2-3-1001"},
       {"S-1-5-21-1-2-3-01001", "S-1-5-21-1-2-3-01002", "s-1-5-21-1-2-3-1002"},
       "",
       {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1002"}},
      {{}, {}, "", {}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.allowSIDs = c.before;
    Status st = addAllowSids(s, c.add, canonical);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.err);
    EXPECT_EQ(s.allowSIDs, c.after);
  }
}

TEST(InstallSettings, AllowListText) {
  EXPECT_EQ(allowListText({}), "[]");
  EXPECT_EQ(allowListText({"S-1-5-18"}), "[S-1-5-18]");
  EXPECT_EQ(allowListText({"S-1-5-18", "S-1-5-21-1-2-3-1001"}), "[S-1-5-18 S-1-5-21-1-2-3-1001]");
}

class InstallBaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kh-install-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name = "helper.json") { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(InstallBaseFile, StartsFromTheFileOrAnEmptyRecord) {
  InstallBase missing = loadInstallBase(path()).value();
  EXPECT_TRUE(missing.settings.allowSIDs.empty());
  EXPECT_FALSE(missing.corrupt);

  ASSERT_TRUE(writeFileAtomic(path(), R"({"allow_groups":["g"],"allow_sids":["S-1-5-18"]})"));
  InstallBase good = loadInstallBase(path()).value();
  EXPECT_EQ(good.settings.allowSIDs, std::vector<std::string>{"S-1-5-18"});
  EXPECT_EQ(good.settings.allowGroups, std::vector<std::string>{"g"});
  EXPECT_FALSE(good.corrupt);

  ASSERT_TRUE(writeFileAtomic(path(), R"({"allow_sids":"S-1-5-18"})"));
  InstallBase bad = loadInstallBase(path()).value();
  EXPECT_TRUE(bad.settings.allowSIDs.empty());
  EXPECT_TRUE(bad.corrupt);
}

// What is no plain file is set aside like a corrupt file; a file that is
// there but cannot be read stops the caller, which would otherwise rewrite
// it without the users it allows.
TEST_F(InstallBaseFile, OnlyAPlainFileIsTakenAndAnUnreadableOneStops) {
  ASSERT_TRUE(writeFileAtomic(path("other.json"), R"({"allow_sids":["S-1-5-18"]})"));
  std::filesystem::create_hard_link(dir_ / "other.json", dir_ / "helper.json");
  auto linked = loadInstallBase(path());
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->settings.allowSIDs.empty());
  ASSERT_TRUE(linked->corrupt);
  EXPECT_TRUE(linked->corrupt->is(ErrorKind::NotRegular)) << linked->corrupt->message();
  std::filesystem::remove(dir_ / "helper.json");

  std::filesystem::create_directory(dir_ / "helper.json");
  auto dir = loadInstallBase(path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->corrupt);
  std::filesystem::remove(dir_ / "helper.json");

#ifndef _WIN32
  std::filesystem::create_symlink(dir_ / "other.json", dir_ / "helper.json");
  auto symlinked = loadInstallBase(path());
  ASSERT_TRUE(symlinked);
  EXPECT_TRUE(symlinked->settings.allowSIDs.empty());
  EXPECT_TRUE(symlinked->corrupt);
  // A file used as a directory cannot be read and is not missing either.
  auto unreadable = loadInstallBase(path("other.json") + "/helper.json");
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("other.json/helper.json"), std::string::npos);
#endif
}

// A corrupt file is kept beside, replacing an older copy, and named in one
// line; a file that cannot be moved is named as well.
TEST_F(InstallBaseFile, CorruptFileIsKeptBeside) {
  const std::string corrupt = "{\"allow_sids\": [\"S-1-5-21-1-2-3-1001\"";
  ASSERT_TRUE(writeFileAtomic(path(), corrupt));
  ASSERT_TRUE(writeFileAtomic(path("helper.json.corrupt"), "older"));
  InstallBase base = loadInstallBase(path()).value();
  ASSERT_TRUE(base.corrupt);
  std::string err;
  keepCorrupt(path(), *base.corrupt, [&](std::string_view s) { err += s; });
  EXPECT_EQ(readFile(path("helper.json.corrupt")).value_or("<none>"), corrupt);
  EXPECT_FALSE(readFile(path()));
  EXPECT_EQ(err, "helper.json 读不懂，原样留在 " + path("helper.json.corrupt") + "： " +
                     base.corrupt->message() + "\n");

  err.clear();
  keepCorrupt(path(), *base.corrupt, [&](std::string_view s) { err += s; });
  EXPECT_EQ(err.rfind("helper.json 读不懂（" + base.corrupt->message() + "），也挪不到 ", 0), 0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
}  // namespace kh
