#include "cmd/sysproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/timefmt.h"

namespace kh {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += (s.empty() ? "" : ";") + p;
  return s;
}

// "p.0.*;p.1.*;…" for the octet values from..to.
std::string range(const std::string& lead, int from, int to, const std::string& tail) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(lead + std::to_string(i) + tail);
  return join(v);
}

TEST(SysproxyBypass, WinBypassCases) {
  const std::string sixteen = range("172.", 16, 31, ".*");
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  } cases[] = {
      {{"localhost", "127.0.0.1", "::1", "*.local", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
        "169.254.0.0/16"},
       "localhost;127.0.0.1;[::1];*.local;10.*;" + sixteen + ";192.168.*;169.254.*;<local>"},
      {{"10.1.2.3/8"}, "10.*;<local>"},                   // host bits cleared
      {{"fd00::/8"}, "<local>"},                          // IPv6 prefixes dropped
      {{"::ffff:10.0.0.0/104"}, "<local>"},               // so is a mapped one
      {{"[fe80::1%3]"}, "[fe80::1];<local>"},             // zone removed
      {{"fe80::1%"}, "fe80::1%;<local>"},                 // an empty zone is no address
      {{"LOCALHOST", "localhost"}, "LOCALHOST;<local>"},  // first form wins
      {{"<LOCAL>"}, "<LOCAL>"},
      {{}, "<local>"},
      {{"  a.example \t", "", " "}, "a.example;<local>"},
      {{"2001:0DB8:0:0:1:0:0:1"}, "[2001:db8::1:0:0:1];<local>"},  // first longest run
      {{"2001:db8:0:1:0:0:0:1"}, "[2001:db8:0:1::1];<local>"},
      {{"1:0:2:3:4:5:6:7"}, "[1:0:2:3:4:5:6:7];<local>"},  // one zero group stays
      {{"[::1]", "::1"}, "[::1];<local>"},
      {{"::ffff:1.2.3.4"}, "::ffff:1.2.3.4;<local>"},  // mapped IPv4 as written
      {{"[10.0.0.1]"}, "[10.0.0.1];<local>"},          // IPv4 as written
      {{"10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/+8", "a/b", "10.0.0.0/"}, "<local>"},
      {{"10.0.0.0/8", "10.*", "10.9.9.9/8"}, "10.*;<local>"},
      {{"10.0.0.5/32"}, "10.0.0.5;<local>"},  // one host
      {{"192.168.0.0/23"}, "192.168.0.*;192.168.1.*;<local>"},
      {{"224.0.0.0/4"}, range("", 224, 239, ".*") + ";<local>"},
      {{"0.0.0.0/0", "*"}, "*;<local>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WinBypass(c.entries), c.want) << ::testing::PrintToString(c.entries);
}

TEST(SysproxyBypass, CidrWildcards) {
  using A = std::array<uint8_t, 4>;
  struct Case {
    A addr;
    int bits;
    std::string want;
  } cases[] = {
      {{0, 0, 0, 0}, 0, "*"},
      {{10, 0, 0, 5}, 32, "10.0.0.5"},
      {{10, 0, 0, 0}, 8, "10.*"},
      {{192, 168, 0, 0}, 16, "192.168.*"},
      {{192, 168, 1, 0}, 24, "192.168.1.*"},
      {{0, 0, 0, 0}, 1, range("", 0, 127, ".*")},
      {{128, 0, 0, 0}, 1, range("", 128, 255, ".*")},
      {{172, 16, 0, 0}, 12, range("172.", 16, 31, ".*")},
      {{192, 168, 0, 0}, 23, "192.168.0.*;192.168.1.*"},
      {{192, 168, 1, 0}, 25, range("192.168.1.", 0, 127, "")},
      {{192, 168, 1, 128}, 25, range("192.168.1.", 128, 255, "")},
      {{10, 0, 0, 7}, 31, "10.0.0.6;10.0.0.7"},  // host bits ignored
      {{1, 2, 3, 4}, 33, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join(cidrWildcards(c.addr, c.bits)), c.want)
        << int(c.addr[0]) << "." << int(c.addr[1]) << "." << int(c.addr[2]) << "." << int(c.addr[3])
        << "/" << c.bits;
}

TEST(SysproxyBypass, SplitList) {
  EXPECT_THAT(splitList("a.example, 10.0.0.0/8;;b"),
              ::testing::ElementsAre("a.example", "10.0.0.0/8", "b"));
  EXPECT_THAT(splitList(" ; , "), ::testing::IsEmpty());
  EXPECT_THAT(splitList("x"), ::testing::ElementsAre("x"));
}

TEST(SysproxySettings, StringAndOurs) {
  struct Case {
    ProxySettings s;
    std::string want;
  } strings[] = {
      {{0, "", "", ""}, "直连"},
      {{1, "x:1", "", "http://pac"}, "直连"},  // the server counts only with bit 2
      {{3, "127.0.0.1:7890", "", ""}, "代理 127.0.0.1:7890"},
      {{15, "h:1", "", "http://p/a.pac"}, "代理 h:1、脚本 http://p/a.pac、自动检测"},
      {{9, "", "", ""}, "自动检测"},
  };
  for (const auto& c : strings) EXPECT_EQ(c.s.String(), c.want) << c.s.flags;

  const ProxySettings ours{3, "127.0.0.1:7890", "", ""};
  struct OursCase {
    ProxySettings recorded, now;
    bool want;
  } cases[] = {
      {ours, {3, "127.0.0.1:7890", "other", "x"}, true},  // bypass and script do not matter
      {ours, {2, "127.0.0.1:7890", "", ""}, true},
      {{3, "LocalHost:7890", "", ""}, {3, "localhost:7890", "", ""}, true},
      {ours, {1, "127.0.0.1:7890", "", ""}, false},  // switched off
      {ours, {3, "127.0.0.1:7891", "", ""}, false},  // elsewhere
      {{3, "", "", ""}, {3, "", "", ""}, false},     // nothing recorded
  };
  for (const auto& c : cases)
    EXPECT_EQ(isOurs(c.recorded, c.now), c.want) << c.recorded.server << " / " << c.now.server;
}

TEST(SysproxyBackupFile, ExactBytesAndBack) {
  ProxyBackup b;
  b.savedAt = "2025-03-01T09:30:00+08:00";
  b.original = {1, "", "", ""};
  b.ours = {3, "127.0.0.1:7890", "localhost;<local>", ""};
  const std::string want =
      "{\n"
      "  \"saved_at\": \"2025-03-01T09:30:00+08:00\",\n"
      "  \"original\": {\n"
      "    \"flags\": 1\n"
      "  },\n"
      "  \"ours\": {\n"
      "    \"flags\": 3,\n"
      "    \"server\": \"127.0.0.1:7890\",\n"
      "    \"bypass\": \"localhost;\\u003clocal\\u003e\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(encodeBackup(b), want);
  auto back = decodeBackup(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);

  b.original = {15, "p & q", "a>b", "http://x/<pac>"};
  back = decodeBackup(encodeBackup(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(SysproxyBackupFile, DecodeOutcomes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"not json", false},
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"ours":{"flags":-1}})", false},
      {R"({"ours":{"flags":4294967296}})", false},
      {R"({"ours":{"server":3}})", false},
      {R"({"ours":"x"})", false},
      {R"({"saved_at":"x","extra":[1],"ours":{"flags":3,"server":"s"}})", true},
      {"{}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBackup(c.text).has_value(), c.ok) << c.text;
}

// The WinINet pair as plain memory, with the failures a test asks for.
class MemoryStore : public ProxyStore {
 public:
  ProxySettings now;
  int sets = 0;
  bool failQuery = false;
  bool failSet = false;
  // What the system makes of a change (a policy that overrides it).
  std::function<void(ProxySettings&)> policy;

  Result<ProxySettings> QueryProxy() override {
    if (failQuery) return Error("InternetQueryOption：boom");
    return now;
  }
  Status SetProxy(uint32_t flags, const std::string& server, const std::string& bypass,
                  const std::string& script) override {
    if (failSet) return Error("InternetSetOption：boom");
    ++sets;
    now = {flags | kProxyTypeDirect, server, bypass, script};
    if (policy) policy(now);
    return {};
  }
};

class SysproxyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kh-sysproxy-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // In a folder that does not exist yet.
  std::string path() const { return (dir_ / "Kestrune" / "sysproxy-backup.json").string(); }
  // Elsewhere than the helper's own folder, with no restore-at-logon entry.
  BackupPlace place(bool helpersOwn = false, bool entry = false) const {
    return {path(), helpersOwn, entry};
  }
  bool backupExists() const { return pathExists(path()); }
  std::string onDisk(const std::string& p) const { return readFile(p).value_or("<none>"); }
  void put(const std::string& text) const {
    ASSERT_TRUE(makeDirs(parentDir(path())));
    ASSERT_TRUE(writeFileAtomic(path(), text));
  }
  // Collects the warning lines of EnableProxy.
  Sink warnings() {
    return [this](std::string_view s) { warned_ += s; };
  }
  std::string warned_;

  std::filesystem::path dir_;
  MemoryStore store;
  const ProxySettings user_{3, "corp:8080", "intranet;<local>", ""};
};

TEST_F(SysproxyStore, EnableRecordsAndApplies) {
  store.now = user_;
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {"localhost", "10.0.0.0/8"});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->original, user_);
  EXPECT_EQ(rec->ours, (ProxySettings{3, "127.0.0.1:7890", "localhost;10.*;<local>", ""}));
  EXPECT_EQ(store.now, rec->ours);
  EXPECT_TRUE(parseRfc3339(rec->savedAt).has_value()) << rec->savedAt;
  auto onDisk = readBackup(path());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(*onDisk, *rec);
  EXPECT_FALSE(pathExists(path() + ".tmp"));

  auto st = ProxyIsOurs(store, place());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ours);
  EXPECT_EQ(st->now, rec->ours);
}

TEST_F(SysproxyStore, SecondSetKeepsTheFirstOriginal) {
  store.now = user_;
  ASSERT_TRUE(EnableProxy(store, place(), "127.0.0.1", 7890, {}));
  for (int port : {7890, 7891, 7892}) {
    auto rec = EnableProxy(store, place(), "127.0.0.1", port, {});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->original, user_) << port;
    EXPECT_EQ(store.now.server, "127.0.0.1:" + std::to_string(port));
  }
  auto r = RestoreProxy(store, place());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(store.now, user_);
  EXPECT_FALSE(backupExists());
}

TEST_F(SysproxyStore, WithoutBackupTheSettingsInForceAreTheOriginal) {
  store.now = {3, "127.0.0.1:3128", "intranet;<local>", ""};  // a local proxy of the user's
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {}, warnings());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->original, (ProxySettings{3, "127.0.0.1:3128", "intranet;<local>", ""}));
  EXPECT_EQ(warned_, "");
}

// Settings in force that look like the helper's, with nothing that proves
// whose they were: recording them would leave the user, after a restore, on
// a port nobody serves.
TEST_F(SysproxyStore, OurProxyIsNeverTheOriginal) {
  const std::string defaultBypass = WinBypass(splitList(kDefaultBypassList));
  const std::string setBypass = WinBypass({"a.example"});
  struct Case {
    const char* what;
    ProxySettings now;
    std::optional<std::string> file;  // the backup's content before the set
    bool unknown;                     // the original is taken as unknown
    bool entry = false;               // set's restore-at-logon entry is still there
  } cases[] = {
      {"the server being set", {3, "127.0.0.1:7890", "", ""}, std::nullopt, true},
      {"loopback without our bypass", {3, "LOCALHOST:7890", "", ""}, std::nullopt, false},
      {"loopback with the default bypass",
       {3, "127.0.0.1:7777", defaultBypass, ""},
       std::nullopt,
       true},
      {"localhost with this set's bypass", {3, "localhost:1", setBypass, ""}, std::nullopt, true},
      {"IPv6 loopback", {3, "[::1]:7777", defaultBypass, ""}, std::nullopt, true},
      {"loopback with the user's bypass",
       {3, "127.0.0.1:7777", "x;<local>", ""},
       std::nullopt,
       false},
      {"a remote server with our bypass", {3, "corp:8080", defaultBypass, ""}, std::nullopt, false},
      {"switched off", {1, "127.0.0.1:7890", "", ""}, std::nullopt, false},
      {"a corrupt backup", {3, "127.0.0.1:7890", "", ""}, R"({"ours":{"flags":"3"}})", true},
      {"a stale backup of another port",
       {3, "127.0.0.1:7777", defaultBypass, ""},
       encodeBackup({"2025-01-01T00:00:00Z", {1, "", "", ""}, {3, "127.0.0.1:1", "", ""}}),
       true},
      // WinINet kept no bypass list: the entry tells.
      {"loopback, the entry still there", {3, "127.0.0.1:7777", "", ""}, std::nullopt, true, true},
      {"localhost, the entry still there", {3, "localhost:1", "", ""}, std::nullopt, true, true},
      {"a remote server, the entry still there",
       {3, "corp:8080", "", ""},
       std::nullopt,
       false,
       true},
      {"switched off, the entry still there",
       {1, "127.0.0.1:7777", "", ""},
       std::nullopt,
       false,
       true},
      // An earlier version recorded its own proxy as the user's.
      {"a record whose original is ours",
       {3, "127.0.0.1:7890", "", ""},
       encodeBackup(
           {"2025-01-01T00:00:00Z", {3, "127.0.0.1:7890", "", ""}, {3, "127.0.0.1:7890", "", ""}}),
       true},
      {"a record whose original is its ours",
       {3, "127.0.0.1:7777", "", ""},
       encodeBackup(
           {"2025-01-01T00:00:00Z", {3, "127.0.0.1:7777", "", ""}, {3, "127.0.0.1:7777", "", ""}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    warned_.clear();
    if (c.file) put(*c.file);
    store.now = c.now;
    auto rec =
        EnableProxy(store, place(false, c.entry), "127.0.0.1", 7890, {"a.example"}, warnings());
    ASSERT_TRUE(rec) << rec.error().message();
    if (c.unknown) {
      EXPECT_EQ(rec->original, (ProxySettings{1, "", "", ""}));
      EXPECT_THAT(warned_, ::testing::EndsWith("原来的设置不知道了，恢复时关掉代理\n"));
    } else {
      EXPECT_EQ(rec->original, c.now);
      EXPECT_EQ(warned_, "");
    }
    auto r = RestoreProxy(store, place());
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(store.now, c.unknown ? (ProxySettings{1, "", "", ""}) : c.now);
  }
}

TEST_F(SysproxyStore, ABackupThatIsNotOursIsReplaced) {
  // A stale record whose proxy the user has since replaced says nothing
  // about the user's settings now.
  store.now = user_;
  ASSERT_TRUE(
      writeBackup(path(), {"2025-01-01T00:00:00Z", {1, "", "", ""}, {3, "127.0.0.1:1", "", ""}}));
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->original, user_);
}

// What is no backup at all is somebody else's elsewhere, the helper's own
// broken record in its own folder; unknown members are ignored anywhere.
TEST_F(SysproxyStore, WhatLiesAtTheBackupPath) {
  const std::string valid = encodeBackup({"x", {1, "", "", ""}, {3, "127.0.0.1:1", "", ""}});
  using K = BackupKind;
  struct Case {
    std::string text;
    BackupKind elsewhere, own;
  } cases[] = {
      {valid, K::Valid, K::Valid},
      {R"({"ours":{"server":"127.0.0.1:1"}})", K::Valid, K::Valid},
      {R"({"version":2,"ours":{"flags":3,"server":"s","via":"x"},"saved_at":"x"})", K::Valid,
       K::Valid},
      {R"({"ours":{"flags":3},"extra":1})", K::Valid, K::Valid},
      {R"({"ours":{"flags":"3"}})", K::Corrupt, K::Corrupt},
      {R"({"ours":"x"})", K::Corrupt, K::Corrupt},
      {R"({"original":{"flags":-1},"saved_at":"x"})", K::Corrupt, K::Corrupt},
      {"not json", K::Foreign, K::Corrupt},
      {"", K::Foreign, K::Corrupt},
      {valid.substr(0, 60), K::Foreign, K::Corrupt},
      {"null", K::Foreign, K::Corrupt},
      {"[1]", K::Foreign, K::Corrupt},
      {"{}", K::Foreign, K::Corrupt},
      {R"({"name":"a note"})", K::Foreign, K::Corrupt},
      {valid + std::string(kMaxBackupSize - valid.size(), ' '), K::Valid, K::Valid},
      {valid + std::string(kMaxBackupSize - valid.size() + 1, ' '), K::Foreign, K::Corrupt},
  };
  for (const auto& c : cases) {
    put(c.text);
    for (bool own : {false, true}) {
      SCOPED_TRACE(c.text.substr(0, 80) + (own ? " (own)" : " (elsewhere)"));
      auto f = inspectBackup(path(), own);
      ASSERT_TRUE(f) << f.error().message();
      const BackupKind want = own ? c.own : c.elsewhere;
      EXPECT_EQ(f->kind, want);
      EXPECT_EQ(f->why.has_value(), want == BackupKind::Corrupt);
      EXPECT_EQ(onDisk(path()), c.text);  // only read
    }
  }
  std::filesystem::remove_all(dir_);
  for (bool own : {false, true}) {
    auto none = inspectBackup(path(), own);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, BackupKind::Missing);
  }
  // A folder is nobody's record: it is never moved.
  ASSERT_TRUE(makeDirs(path()));
  for (bool own : {false, true}) {
    auto dir = inspectBackup(path(), own);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->kind, BackupKind::Foreign);
  }
}

// A file the helper did not write is neither overwritten nor deleted, by
// set or restore, whatever the proxy in force.
TEST_F(SysproxyStore, SomebodyElsesFileIsLeftAlone) {
  for (const char* text : {"my notes", "[1]", R"({"name":"x"})"}) {
    for (const ProxySettings& now : {user_, ProxySettings{3, "127.0.0.1:7890", "", ""}}) {
      SCOPED_TRACE(text + (" / " + now.server));
      put(text);
      store.now = now;
      store.sets = 0;
      auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
      ASSERT_FALSE(rec);
      EXPECT_EQ(rec.error().message(), path() + " 不是代理设置的备份，不碰它");
      auto r = RestoreProxy(store, place());
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), path() + " 不是代理设置的备份，不碰它");
      EXPECT_FALSE(r.restored);
      EXPECT_EQ(onDisk(path()), text);
      EXPECT_EQ(store.sets, 0);
      EXPECT_EQ(store.now, now);
      EXPECT_FALSE(pathExists(path() + ".tmp"));
    }
  }
}

TEST_F(SysproxyStore, UserChangeIsKept) {
  struct Case {
    const char* what;
    ProxySettings change;
  } cases[] = {
      {"switched off", {1, "127.0.0.1:7890", "", ""}},
      {"elsewhere", {3, "other:3128", "", ""}},
      {"script", {5, "", "", "http://pac"}},
  };
  for (const auto& c : cases) {
    store.now = user_;
    ASSERT_TRUE(EnableProxy(store, place(), "127.0.0.1", 7890, {}));
    store.now = c.change;
    const int sets = store.sets;
    auto r = RestoreProxy(store, place());
    ASSERT_TRUE(r.status) << c.what;
    EXPECT_FALSE(r.restored) << c.what;
    EXPECT_EQ(store.now, c.change) << c.what;
    EXPECT_EQ(store.sets, sets) << c.what;
    EXPECT_FALSE(backupExists()) << c.what;
  }
}

TEST_F(SysproxyStore, ServerCaseDoesNotMatter) {
  store.now = user_;
  ASSERT_TRUE(EnableProxy(store, place(), "LocalHost", 7890, {}));
  store.now.server = "localhost:7890";
  auto st = ProxyIsOurs(store, place());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ours);
  auto r = RestoreProxy(store, place());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(store.now, user_);
}

// A corrupt record goes aside, numbered so that none replaces another, and
// restore goes on as without one: a proxy that is not provably ours stays.
TEST_F(SysproxyStore, CorruptBackupIsKeptAsideAndNothingTouched) {
  store.now = {3, "127.0.0.1:7890", "", ""};
  const char* texts[] = {R"({"ours":{"flags":"3"}})", R"({"ours":"x"})", R"({"ours":[]})"};
  const std::string names[] = {".corrupt", ".corrupt.1", ".corrupt.2"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    put(texts[i]);
    warned_.clear();
    auto r = RestoreProxy(store, place(), warnings());
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_THAT(warned_, ::testing::StartsWith("记录坏了，原样挪到 " + path() + names[i] + "："));
    EXPECT_EQ(std::count(warned_.begin(), warned_.end(), '\n'), 1) << warned_;
    EXPECT_FALSE(r.restored);
    EXPECT_EQ(store.sets, 0);
    EXPECT_FALSE(backupExists());
    for (size_t j = 0; j <= i; ++j) EXPECT_EQ(onDisk(path() + names[j]), texts[j]);

    auto st = ProxyIsOurs(store, place());
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->ours);
  }

  // set keeps it aside as well, says so in one line and goes on.
  store.now = user_;
  put(R"({"ours":"y"})");
  warned_.clear();
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {}, warnings());
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->original, user_);
  EXPECT_THAT(warned_, ::testing::StartsWith("记录坏了，原样挪到 " + path() + ".corrupt.3："));
  EXPECT_EQ(std::count(warned_.begin(), warned_.end(), '\n'), 1) << warned_;
  EXPECT_EQ(onDisk(path() + ".corrupt.3"), R"({"ours":"y"})");
  EXPECT_EQ(onDisk(path() + ".corrupt"), texts[0]);
  ASSERT_TRUE(readBackup(path()));
}

// Whatever holds a .corrupt name (a file, a folder, a link) keeps it.
TEST_F(SysproxyStore, CorruptNamesAreNeverReused) {
  put(R"({"ours":"x"})");
  ASSERT_TRUE(writeFileAtomic(path() + ".corrupt", "older"));
  ASSERT_TRUE(makeDirs(path() + ".corrupt.1"));
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "target", path() + ".corrupt.2", ec);
  const bool linked = !ec;
  auto r = RestoreProxy(store, place(), warnings());
  ASSERT_TRUE(r.status) << r.status.error().message();
  const std::string next = path() + (linked ? ".corrupt.3" : ".corrupt.2");
  EXPECT_THAT(warned_, ::testing::StartsWith("记录坏了，原样挪到 " + next + "："));
  EXPECT_EQ(onDisk(next), R"({"ours":"x"})");
  EXPECT_EQ(onDisk(path() + ".corrupt"), "older");
  EXPECT_FALSE(pathExists((dir_ / "target").string()));
}

// One rule for restore, status and doctor: what restore does with what it
// finds, against the settings in force.
TEST(SysproxyRule, RestoreAction) {
  using A = RestoreAction;
  const ProxySettings ours{3, "127.0.0.1:7890", "", ""};
  BackupFile valid;
  valid.kind = BackupKind::Valid;
  valid.record = {"x", {1, "", "", ""}, ours};
  BackupFile missing, corrupt, foreign;
  corrupt.kind = BackupKind::Corrupt;
  foreign.kind = BackupKind::Foreign;
  const std::string defaultBypass = WinBypass(splitList(kDefaultBypassList));
  struct Case {
    const char* what;
    const BackupFile& file;
    ProxySettings now;
    bool entry;
    RestoreAction want;
  } cases[] = {
      {"our record, our proxy", valid, ours, false, A::PutBack},
      {"our record, the user changed it", valid, {3, "127.0.0.1:3128", "", ""}, true, A::Nothing},
      {"our record, switched off", valid, {1, "127.0.0.1:7890", "", ""}, true, A::Nothing},
      {"no record", missing, ours, true, A::Nothing},
      {"corrupt, loopback and the entry", corrupt, ours, true, A::SwitchOff},
      {"corrupt, loopback and our bypass",
       corrupt,
       {3, "[::1]:1", defaultBypass, ""},
       false,
       A::SwitchOff},
      {"corrupt, loopback alone", corrupt, ours, false, A::Nothing},
      {"corrupt, a remote proxy and the entry",
       corrupt,
       {3, "corp:8080", "", ""},
       true,
       A::Nothing},
      {"foreign, loopback and the entry",
       foreign,
       {3, "localhost:7890", "", ""},
       true,
       A::SwitchOff},
      {"foreign, loopback alone", foreign, ours, false, A::Refuse},
      {"foreign, switched off", foreign, {1, "127.0.0.1:7890", "", ""}, true, A::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreAction(c.file, c.now, c.entry), c.want) << c.what;
  EXPECT_TRUE(restores(A::PutBack));
  EXPECT_TRUE(restores(A::SwitchOff));
  EXPECT_FALSE(restores(A::Nothing));
  EXPECT_FALSE(restores(A::Refuse));
}

// The helper's proxy with no record that can be read: restore switches it
// off, says why in one line, and answers as a restore that happened;
// somebody else's file stays as it was.
TEST_F(SysproxyStore, OurProxyWithoutARecordIsSwitchedOff) {
  struct Case {
    const char* what;
    std::string text;
    bool own;
    std::string warning;  // after "path"
  } cases[] = {
      {"empty, own", "", true, ".corrupt："},
      {"cut short, own", R"({"saved_at":"2025-01-01T00:0)", true, ".corrupt："},
      {"not json, own", "not json", true, ".corrupt："},
      {"wrong values, elsewhere", R"({"ours":{"flags":"3"}})", false, ".corrupt："},
      {"not a backup, elsewhere", "my notes", false, " 不是代理设置的备份，不碰它；"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    put(c.text);
    store.now = {11, "127.0.0.1:7890", "localhost;<local>", "http://pac"};  // and a script
    warned_.clear();
    const BackupPlace at = place(c.own, true);
    auto st = ProxyIsOurs(store, at);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ours);
    auto r = RestoreProxy(store, at, warnings());
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_TRUE(r.restored);
    // The helper's proxy goes; the user's script and detection stay.
    EXPECT_EQ(store.now, (ProxySettings{9, "", "", "http://pac"}));
    EXPECT_THAT(warned_, ::testing::HasSubstr(path() + c.warning));
    EXPECT_THAT(warned_, ::testing::EndsWith("原来的设置不知道了，关掉代理\n"));
    if (c.warning.starts_with(".corrupt")) {
      EXPECT_EQ(std::count(warned_.begin(), warned_.end(), '\n'), 2) << warned_;
      EXPECT_EQ(onDisk(path() + ".corrupt"), c.text);
      EXPECT_FALSE(backupExists());
    } else {
      EXPECT_EQ(warned_, path() + " 不是代理设置的备份，不碰它；原来的设置不知道了，关掉代理\n");
      EXPECT_EQ(onDisk(path()), c.text);
    }
  }
}

// At the helper's own path a broken record is in nobody's way: set keeps it
// aside and goes on.
TEST_F(SysproxyStore, SetOverABrokenRecordOfItsOwn) {
  for (const char* text : {"", "not json", "{\"saved_at\":\"x\",\"orig", "[1]"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(dir_);
    put(text);
    store.now = user_;
    warned_.clear();
    auto rec = EnableProxy(store, place(true), "127.0.0.1", 7890, {}, warnings());
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->original, user_);
    EXPECT_THAT(warned_, ::testing::StartsWith("记录坏了，原样挪到 " + path() + ".corrupt："));
    EXPECT_EQ(onDisk(path() + ".corrupt"), text);
    auto r = RestoreProxy(store, place(true));
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(store.now, user_);
  }
}

// What set writes, restore reads: a record past the one limit is refused
// before anything changes.
TEST_F(SysproxyStore, ARecordThatWouldNotFitIsRefused) {
  std::vector<std::string> many;  // 60 /17 prefixes: 7680 patterns
  for (int i = 11; i <= 70; ++i) many.push_back(std::to_string(i) + ".0.0.0/17");
  const std::string corrupt = R"({"ours":"x"})";
  put(corrupt);
  store.now = user_;
  auto rec = EnableProxy(store, place(true), "127.0.0.1", 7890, many, warnings());
  ASSERT_FALSE(rec);
  EXPECT_THAT(rec.error().message(), ::testing::StartsWith("不走代理的列表太长：备份会有 "));
  EXPECT_THAT(rec.error().message(), ::testing::EndsWith(" 字节，最多 65536 字节"));
  EXPECT_EQ(store.sets, 0);
  EXPECT_EQ(store.now, user_);
  EXPECT_EQ(onDisk(path()), corrupt);  // not even moved aside
  EXPECT_FALSE(pathExists(path() + ".corrupt"));
  EXPECT_EQ(warned_, "");

  // As many as fit: restore reads what set wrote.
  many.resize(40);
  std::filesystem::remove_all(dir_);
  rec = EnableProxy(store, place(true), "127.0.0.1", 7890, many);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_GT(encodeBackup(*rec).size(), kMaxBackupSize / 2);
  auto f = inspectBackup(path(), true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, BackupKind::Valid);
  auto r = RestoreProxy(store, place(true));
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(store.now, user_);

  // The writer keeps to the same limit as the reader, to the byte.
  ProxyBackup b{"x", {1, "", "", ""}, {3, "127.0.0.1:1", "", ""}};
  const size_t bare = encodeBackup(b).size();
  b.ours.bypass =
      std::string(kMaxBackupSize - bare - std::string(",\n    \"bypass\": \"\"").size(), 'a');
  ASSERT_EQ(encodeBackup(b).size(), kMaxBackupSize);
  EXPECT_TRUE(writeBackup(path(), b));
  f = inspectBackup(path(), false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, BackupKind::Valid);
  b.ours.bypass += 'a';
  EXPECT_FALSE(backupFits(b));
  EXPECT_FALSE(writeBackup(path(), b));
}

TEST_F(SysproxyStore, NoBackupMeansNothingToDo) {
  store.now = {3, "127.0.0.1:7890", "", ""};
  auto r = RestoreProxy(store, place());
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.restored);
  EXPECT_EQ(store.sets, 0);
  EXPECT_FALSE(backupExists());

  auto st = ProxyIsOurs(store, place());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->ours);
  EXPECT_EQ(st->now, store.now);
}

TEST_F(SysproxyStore, BackupWriteFailureLeavesSettings) {
  store.now = user_;
  // The backup's folder is a file: neither the folder nor the file can be made.
  ASSERT_TRUE(makeDirs(dir_.string()));
  ASSERT_TRUE(writeFileAtomic(parentDir(path()), "in the way"));
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
  ASSERT_FALSE(rec);
  EXPECT_THAT(rec.error().message(), ::testing::StartsWith("记不下原来的设置："));
  EXPECT_EQ(store.sets, 0);
  EXPECT_EQ(store.now, user_);
}

TEST_F(SysproxyStore, FailuresOfTheStore) {
  store.now = user_;
  store.failQuery = true;
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "InternetQueryOption：boom");
  EXPECT_FALSE(backupExists());
  EXPECT_FALSE(ProxyIsOurs(store, place()));

  // A set that fails and did not take leaves no record of it behind.
  store.failQuery = false;
  store.failSet = true;
  rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "InternetSetOption：boom");
  EXPECT_FALSE(backupExists());
  EXPECT_EQ(store.now, user_);

  // A restore that cannot query or set keeps the record for the next try.
  store.failSet = false;
  ASSERT_TRUE(EnableProxy(store, place(), "127.0.0.1", 7890, {}));
  store.failQuery = true;
  auto r = RestoreProxy(store, place());
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(backupExists());
  store.failQuery = false;
  store.failSet = true;
  r = RestoreProxy(store, place());
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.restored);
  EXPECT_TRUE(backupExists());
  store.failSet = false;
  r = RestoreProxy(store, place());
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(store.now, user_);
}

TEST(SysproxyCommand, RestoreAtLogonCommand) {
  const std::string def = "C:\\Users\\u\\AppData\\Local\\Kestrune\\sysproxy-backup.json";
  struct Case {
    std::string exe, backup, want;
  } cases[] = {
      // The default one too: the logon may know another LOCALAPPDATA.
      {"C:\\P F\\kestrune-helper.exe", def,
       "\"C:\\P F\\kestrune-helper.exe\" sysproxy restore --backup " + def},
      {"C:\\kh.exe", "D:\\b.json", "\"C:\\kh.exe\" sysproxy restore --backup D:\\b.json"},
      {"C:\\kh.exe", "D:\\my b.json", "\"C:\\kh.exe\" sysproxy restore --backup \"D:\\my b.json\""},
      {"C:\\kh.exe", "D:\\a b\\", "\"C:\\kh.exe\" sysproxy restore --backup \"D:\\a b\\\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreAtLogonCommand(c.exe, c.backup), c.want);
    // And the entry names its backup again.
    EXPECT_EQ(restoreEntryBackup(c.want, def), c.backup) << c.want;
  }
}

// Which backup an entry restores: its --backup, or the default one for an
// entry of an earlier version; anything else names none.
TEST(SysproxyCommand, RestoreEntryBackup) {
  const std::string def = "C:\\U\\Kestrune\\sysproxy-backup.json";
  struct Case {
    std::string entry;
    std::optional<std::string> want;
  } cases[] = {
      {"\"C:\\P F\\kh.exe\" sysproxy restore", def},
      {"\"C:\\kh.exe\" sysproxy restore --backup \"C:\\a \\\"b\\\"\\\\\"", "C:\\a \"b\"\\"},
      {"\"C:\\kh.exe\"  sysproxy\trestore --backup x\\\\y", "x\\\\y"},
      {"\"C:\\kh.exe\" sysproxy restore --backup \"\"", ""},
      {"", std::nullopt},
      {"C:\\kh.exe sysproxy restore", std::nullopt},
      {"\"C:\\kh.exe\" sysproxy set --port 1", std::nullopt},
      {"\"C:\\kh.exe\" sysproxy restore --backup", std::nullopt},
      {"\"C:\\kh.exe\" sysproxy restore --backup a b", std::nullopt},
      {"\"C:\\kh.exe\" sysproxy restore extra", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreEntryBackup(c.entry, def), c.want) << c.entry;

  EXPECT_TRUE(entryNamesBackup("\"k\" sysproxy restore", def, def));
  EXPECT_TRUE(entryNamesBackup(
      "\"k\" sysproxy restore --backup c:\\u\\KESTRUNE\\sysproxy-backup.json", def, def));
  EXPECT_FALSE(entryNamesBackup("\"k\" sysproxy restore --backup D:\\b.json", def, def));
  EXPECT_FALSE(entryNamesBackup("\"k\" sysproxy restore", "D:\\b.json", def));
  EXPECT_FALSE(entryNamesBackup("\"k\" sysproxy restore", "", ""));
}

TEST(SysproxyCommand, ProxyHost) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"localhost", "localhost"},
      {"proxy-1.Example.com", "proxy-1.Example.com"},
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
      {"", std::nullopt},
      {"http=127.0.0.1", std::nullopt},
      {"127.0.0.1;evil", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[::1", std::nullopt},
      {"fe80::1%3", std::nullopt},
      {"a b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a_b", std::nullopt},
      {"ü.example", std::nullopt},
      {"[localhost]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyHost(c.host), c.want) << c.host;
}

// What the system keeps of a change is checked: settings that do not read
// back as ours are put back, and so is the record.
TEST_F(SysproxyStore, SettingsThatDoNotReadBackAreUndone) {
  // From the user's settings: nothing of the attempt is left.
  store.now = user_;
  store.policy = [](ProxySettings& s) {
    if (s.server == "127.0.0.1:7890") s.server = "forced:80";
  };
  auto rec = EnableProxy(store, place(), "127.0.0.1", 7890, {});
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(),
            "写进去的代理读回来是「代理 forced:80」，不是 127.0.0.1:7890，已经改回去了");
  EXPECT_EQ(store.now, user_);
  EXPECT_FALSE(backupExists());

  // Over an earlier set: the record still speaks of the proxy in force.
  store.policy = nullptr;
  ASSERT_TRUE(EnableProxy(store, place(), "127.0.0.1", 7890, {}));
  const std::string before = onDisk(path());
  const ProxySettings ours = store.now;
  store.policy = [](ProxySettings& s) {
    if (s.server == "127.0.0.1:7891") s.flags = 1;
  };
  rec = EnableProxy(store, place(), "127.0.0.1", 7891, {});
  ASSERT_FALSE(rec);
  EXPECT_EQ(store.now, ours);
  EXPECT_EQ(onDisk(path()), before);
  store.policy = nullptr;
  auto r = RestoreProxy(store, place());
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.restored);
  EXPECT_EQ(store.now, user_);
}

}  // namespace
}  // namespace kh
