#include "service/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "temp_dir.h"

namespace kh {
namespace {

class SettingsFile : public ::testing::Test {
 protected:
  std::string path(const char* name = "helper.json") { return (dir_ / name).string(); }

  khtest::TempDir tmp_{"settings"};
  std::filesystem::path dir_ = tmp_ / "cfg";  // absent until a test makes it
};

TEST_F(SettingsFile, LoadOutcomes) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
    std::vector<std::string> sids;
  } cases[] = {
      {nullptr, true, {}},
      {R"({"allow_sids":["S-1-5-21-1-2-3-1001"]})", true, {"S-1-5-21-1-2-3-1001"}},
      {R"({"allow_sids":"S-1-5-21-1-2-3-1001"})", false, {}},
      {R"({"allow_uids":[1],"allow_sids":["S-1"],"version":7})", false, {}},
      {R"({"allow_sids":["S-1"]} trailing)", false, {}},
      {"", false, {}},
      {"null", true, {}},
      {R"({"unknown":{"x":1},"allow_sids":["a","b"]})", true, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    if (c.content) {
      ASSERT_TRUE(makeDirs(dir_.string()));
      ASSERT_TRUE(writeFileAtomic(path(), c.content));
    }
    LoadedSettings l = loadSettings(path());
    EXPECT_EQ(l.status.has_value(), c.ok) << (c.content ? c.content : "(none)");
    EXPECT_EQ(l.settings.allowSIDs, c.sids);
    if (!c.ok) {
      EXPECT_TRUE(l.settings.allowUIDs.empty());
    }
  }
  EXPECT_TRUE(loadSettings("").status);
}

// The service trusts helper.json because only administrators can write the
// data directory; a second name of, or a link to, a file elsewhere is not
// that file. Such an entry counts as unreadable: nobody is allowed.
TEST_F(SettingsFile, OnlyAPlainFileCounts) {
  ASSERT_TRUE(makeDirs(dir_.string()));
  ASSERT_TRUE(writeFileAtomic(path("elsewhere.json"), R"({"allow_sids":["S-1-5-21-1-2-3-1001"]})"));
  std::filesystem::create_hard_link(dir_ / "elsewhere.json", dir_ / "helper.json");
  {
    auto [settings, status] = loadSettings(path());
    EXPECT_FALSE(status.has_value());
    EXPECT_TRUE(settings.allowSIDs.empty());
  }
#ifndef _WIN32
  std::filesystem::remove(dir_ / "helper.json");
  std::filesystem::create_symlink(dir_ / "elsewhere.json", dir_ / "helper.json");
  auto [settings, status] = loadSettings(path());
  EXPECT_FALSE(status.has_value());
  EXPECT_TRUE(settings.allowSIDs.empty());
#endif
}

TEST_F(SettingsFile, SaveWritesOnlyPresentMembersInOrder) {
  Settings s;
  s.version = "1.0.0";
  s.allowSIDs = {"S-1-5-21-1-2-3-1001"};
  ASSERT_TRUE(s.save(path()));
  EXPECT_EQ(
      readFile(path()).value(),
      "{\n  \"allow_sids\": [\n    \"S-1-5-21-1-2-3-1001\"\n  ],\n  \"version\": \"1.0.0\"\n}\n");
  // Only the file itself: no temporary of the write is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path("")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"helper.json"});
  EXPECT_EQ(Settings{}.encode(), "{}\n");
}

TEST_F(SettingsFile, RoundTripKeepsEveryMemberAndReplacesTheFile) {
  const std::string text =
      "{\n  \"allow_uids\": [\n    1000,\n    -1\n  ],\n  \"allow_groups\": [\n    \"staff\"\n  "
      "],\n"
      "  \"allow_sids\": [\n    \"S-1-5-21-1-2-3-1001\"\n  ],\n  \"installed_at\": "
      "\"2026-01-02T03:04:05Z\",\n  \"version\": \"1.0.0\"\n}\n";
  ASSERT_TRUE(makeDirs(dir_.string()));
  ASSERT_TRUE(writeFileAtomic(path(), "old"));
  auto s = decodeSettings(text);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->save(path()));
  EXPECT_EQ(readFile(path()).value(), text);
}

TEST(Settings, AddSIDAndAllows) {
  Settings s;
  s.addSID("s-1-5-21-1-2-3-1001");
  s.addSID("S-1-5-21-1-2-3-1001");
  s.addSID("S-1-5-21-1-2-3-01001");  // the same SID, spelled otherwise
  s.addSID("S-1-12-1-5");
  // As a hand-edited helper.json might hold it.
  s.allowSIDs.push_back("S-1-5-21-1-2-3-0001003");
  s.allowSIDs.push_back("alice");
  EXPECT_EQ(s.allowSIDs, (std::vector<std::string>{"s-1-5-21-1-2-3-1001", "S-1-12-1-5",
                                                   "S-1-5-21-1-2-3-0001003", "alice"}));
  struct Case {
    Peer peer;
    bool allowed;
  } cases[] = {
      {{0, 1, ""}, true},
      {{0, 1, "S-1-5-18"}, true},
      {{1001, 1, "S-1-5-21-1-2-3-1001"}, true},
      {{-1, 1, "S-1-12-1-5"}, true},
      {{1002, 1, "S-1-5-21-1-2-3-1002"}, false},
      {{1001, 1, ""}, false},
      // Compared as SIDs: the system writes the caller's without zeros.
      {{1003, 1, "S-1-5-21-1-2-3-1003"}, true},
      {{1003, 1, "S-1-5-21-1-2-3-10030"}, false},
      {{-1, 1, "alice"}, false},  // an entry that is no SID allows nobody
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.allows(c.peer, systemGroupId), c.allowed) << peerKey(c.peer);
}

// A caller without a SID is a Unix one: its uid or its groups admit it. A
// Windows caller's RID is no uid, so allow_uids and allow_groups never admit
// one with a SID.
TEST(Settings, AllowsUnixCallersByUidOrGroup) {
  const std::map<std::string, int64_t> known = {{"staff", 50}, {"wheel", 10}};
  const GroupIdFn groupId = [&known](const std::string& name) -> std::optional<int64_t> {
    auto it = known.find(name);
    if (it == known.end()) return std::nullopt;
    return it->second;
  };
  auto unixPeer = [](int64_t uid, int64_t gid, std::vector<int64_t> groups = {}) {
    return Peer{.uid = uid, .pid = 1, .sid = "", .gid = gid, .groups = std::move(groups)};
  };
  struct Case {
    const char* what;
    std::vector<int64_t> uids;
    std::vector<std::string> groups;
    Peer peer;
    bool allowed;
  } cases[] = {
      {"uid listed", {7, 1000}, {}, unixPeer(1000, 1000), true},
      {"another uid listed", {1001}, {}, unixPeer(1000, 1000), false},
      {"primary group by number", {}, {"100"}, unixPeer(1000, 100), true},
      {"primary group by name", {}, {"staff"}, unixPeer(1000, 50), true},
      {"supplementary group by number", {}, {"27"}, unixPeer(1000, 1000, {100, 27}), true},
      {"supplementary group by name", {}, {"nosuch", "wheel"}, unixPeer(1000, 1000, {10}), true},
      {"nothing listed", {}, {}, unixPeer(1000, 100, {27}), false},
      {"others listed", {2000}, {"staff", "7"}, unixPeer(1000, 100, {27}), false},
      // Not read as gid 0.
      {"unknown group name", {}, {"nosuch", ""}, unixPeer(1000, 0, {0}), false},
      {"signed number is a name", {}, {"+100"}, unixPeer(1000, 100), false},
      {"number beyond 32 bits", {}, {"4294967396"}, unixPeer(1000, 100), false},
      {"root", {}, {}, unixPeer(0, 0), true},
      {"unidentified, -1 listed", {-1}, {}, Peer{-1, 1, ""}, false},
      {"Windows RID equal to a listed uid",
       {1001},
       {},
       Peer{1001, 1, "S-1-5-21-1-2-3-1001"},
       false},
      {"a SID and a listed group",
       {},
       {"100"},
       Peer{.uid = 1001, .pid = 1, .sid = "S-1-5-21-1-2-3-1001", .gid = 100},
       false},
  };
  for (const auto& c : cases) {
    Settings s;
    s.allowUIDs = c.uids;
    s.allowGroups = c.groups;
    EXPECT_EQ(s.allows(c.peer, groupId), c.allowed) << c.what;
  }
}

// The real lookup asks the system's group database; Windows has none.
TEST(Settings, SystemGroupId) {
#ifdef _WIN32
  EXPECT_EQ(systemGroupId("root"), std::nullopt);
#else
  EXPECT_EQ(systemGroupId("root"), 0);
  EXPECT_EQ(systemGroupId("kh-no-such-group"), std::nullopt);
  EXPECT_EQ(systemGroupId(""), std::nullopt);
  // The C call would stop at the NUL and find root.
  EXPECT_EQ(systemGroupId(std::string("root\0x", 6)), std::nullopt);
#endif
}

TEST(Settings, NowStampIsWholeSecondsUtc) {
  std::string s = nowStamp();
  ASSERT_EQ(s.size(), 20u) << s;
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.back(), 'Z');
}

TEST(Peer, KeyRidAndJSON) {
  EXPECT_EQ(peerKey({1001, 5, "S-1-5-21-1-2-3-1001"}), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(peerKey({-1, 5, ""}), "uid -1");
  struct Case {
    const char* sid;
    std::optional<uint32_t> rid;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", 1001},
      {"s-1-5-21-1-2-3-1001", 1001},
      {"S-1-5-18", std::nullopt},
      {"S-1-5-21-1-2-1001", std::nullopt},
      {"S-1-5-21-1-2-3-0", std::nullopt},
      {"S-1-5-21-1-2-3-4294967295", 4294967295u},
      {"S-1-5-21-1-2-3-4294967296", std::nullopt},
      {"S-1-5-21-1-2-3-+5", std::nullopt},
      {"S-1-5-21-1-2-3-1001-7", std::nullopt},
      {"S-1-12-1-2-3-4-5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sidRID(c.sid), c.rid) << c.sid;
  json::Writer w;
  w.beginArray();
  Peer{0, 7, ""}.writeJSON(w);
  Peer{1001, 8, "S-1-5-21-1-2-3-1001"}.writeJSON(w);
  w.endArray();
  EXPECT_EQ(w.finish().value(),
            R"([{"uid":0,"pid":7},{"uid":1001,"pid":8,"sid":"S-1-5-21-1-2-3-1001"}])");
}

}  // namespace
}  // namespace kh
