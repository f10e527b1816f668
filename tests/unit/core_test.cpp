// The Core's records and pure helpers.
#include "core/core.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kh {
namespace {

std::string toJSON(const auto& rec) {
  json::Writer w;
  rec.writeJSON(w);
  auto s = w.finish();
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : std::string();
}

// Feeds the chunks one read at a time.
std::vector<std::string> scan(std::vector<std::string> chunks) {
  size_t i = 0;
  std::vector<std::string> lines;
  scanLines(
      [&](char* buf, size_t size) -> Result<size_t> {
        if (i == chunks.size()) return size_t{0};
        std::string& c = chunks[i];
        const size_t n = std::min(size, c.size());
        std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), buf);
        c.erase(0, n);
        if (c.empty()) ++i;
        return n;
      },
      [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(CoreScanLines, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"crlf, blank line, unterminated last", {"a\r\nb\n\nc"}, {"a", "b", "", "c"}},
      {"line split over reads", {"ab", "c\r", "\nd\n"}, {"abc", "d"}},
      {"inner CR stays", {"a\rb\n"}, {"a\rb"}},
      {"lone CR at end of stream stays", {"x\r"}, {"x\r"}},
      {"empty stream", {}, {}},
      {"only a line feed", {"\n"}, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.chunks), c.want) << c.name;
}

TEST(CoreScanLines, LongLineIsCutAndTheNextIsWhole) {
  const std::string big(100000, 'x');
  auto lines = scan({big + "\nnext\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4096, 'x'));
  EXPECT_EQ(lines[1], "next");
}

TEST(CoreScanLines, CrlfAcrossAFullBuffer) {
  // 65535 bytes then CR LF: the CR falls at the end of a full buffer.
  const std::string body(65535, 'y');
  auto lines = scan({body + "\r\nz\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4096, 'y'));
  EXPECT_EQ(lines[1], "z");
}

TEST(CoreRestartPolicy, Normalized) {
  struct Case {
    RestartPolicy in;
    bool enabled;
    int64_t max, window, minUp;
  };
  const std::vector<Case> cases = {
      {{}, true, 5, 300, 3000},
      {{std::nullopt, -1, 0, -7}, true, 5, 300, 3000},
      {{false, 2, 10, 100}, false, 2, 10, 100},
      {{true, 99999, 99999, 99999}, true, 99999, 99999, 99999},
  };
  for (const auto& c : cases) {
    RestartPolicy p = c.in.normalized();
    EXPECT_EQ(*p.enabled, c.enabled);
    EXPECT_EQ(p.max, c.max);
    EXPECT_EQ(p.windowSec, c.window);
    EXPECT_EQ(p.minUptimeMs, c.minUp);
  }
}

TEST(CoreRecords, StartParamsDecodeAndOmission) {
  auto v = json::parse(
      R"({"config":{"log":{"level":"info"}},"files":{"a/b.txt":"eA=="},"restart":{"enabled":false,"max":2},)"
      R"("wait_ms":-5,"force":true,"stop_with_owner":true,"other":1})");
  ASSERT_TRUE(v);
  StartParams p;
  ASSERT_TRUE(StartParams::decode(*v, p));
  EXPECT_EQ(p.config.text, R"({"log":{"level":"info"}})");
  EXPECT_EQ(p.files.at("a/b.txt"), "eA==");
  ASSERT_TRUE(p.restart);
  EXPECT_EQ(p.restart->enabled, false);
  EXPECT_EQ(p.restart->max, 2);
  EXPECT_EQ(p.waitMs, -5);
  EXPECT_TRUE(p.force && p.stopWithOwner);
  EXPECT_FALSE(p.systemProxy);
  EXPECT_EQ(
      toJSON(p),
      R"({"config":{"log":{"level":"info"}},"files":{"a/b.txt":"eA=="},)"
      R"("restart":{"enabled":false,"max":2},"wait_ms":-5,"force":true,"stop_with_owner":true})");

  StartParams empty;
  ASSERT_TRUE(StartParams::decode(*json::parse(R"({"config":{}})"), empty));
  EXPECT_FALSE(empty.waitMs);
  EXPECT_EQ(toJSON(empty), R"({"config":{}})");
}

TEST(CoreRecords, StartParamsWrongTypesName) {
  for (const char* text : {R"({"wait_ms":"1"})", R"({"files":{"a":1}})", R"({"restart":[]})",
                           R"({"force":1})", R"({"system_proxy":{"port":"x"}})", "[]"}) {
    StartParams p;
    EXPECT_FALSE(StartParams::decode(*json::parse(text), p)) << text;
  }
}

TEST(CoreRecords, ExitInfoAndStatusJSON) {
  ExitInfo e;
  e.code = 4294967295;
  e.at = TimePoint(std::chrono::seconds(1735787045)) + std::chrono::milliseconds(500);
  e.byStop = true;
  EXPECT_EQ(toJSON(e), R"({"code":4294967295,"at":"2025-01-02T03:04:05.5Z","by_stop":true})");

  StatusResult s;
  s.state = CoreState::idle;
  EXPECT_EQ(toJSON(s),
            R"({"state":"idle","uptime_ms":0,"restarts":0,"last_exit":null,"last_error":null,)"
            R"("system_proxy":{"active":false},"log_seq":0})");
  s.runId = "r-1";
  s.pid = 7;
  s.ownerUid = 0;
  s.startedAt = e.at;
  s.uptimeMs = 12;
  s.lastExit = e;
  s.lastError = "x<y";
  s.configSha256 = "ab";
  s.systemProxy = {true, "127.0.0.1", 7890};
  s.logSeq = 9;
  EXPECT_EQ(
      toJSON(s),
      R"({"state":"idle","run_id":"r-1","pid":7,"owner_uid":0,"started_at":"2025-01-02T03:04:05.5Z",)"
      R"("uptime_ms":12,"restarts":0,"last_exit":{"code":4294967295,"at":"2025-01-02T03:04:05.5Z","by_stop":true},)"
      R"("last_error":"x\u003cy","config_sha256":"ab","system_proxy":{"active":true,"host":"127.0.0.1","port":7890},"log_seq":9})");

  StartResult r{"r-2", 5, e.at, "cd"};
  EXPECT_EQ(
      toJSON(r),
      R"({"run_id":"r-2","pid":5,"started_at":"2025-01-02T03:04:05.5Z","config_sha256":"cd"})");
  ProxySpec ps{"h", 1, {"a", "b"}};
  EXPECT_EQ(toJSON(ps), R"({"host":"h","port":1,"bypass":["a","b"]})");
}

TEST(CoreRunID, FormatAndRandomPart) {
  const std::regex re("^r-[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$");
  const std::string a = newRunID(), b = newRunID();
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_TRUE(std::regex_match(b, re)) << b;
  // Three random bytes: two equal ids in a row are a 1 in 16 million event.
  EXPECT_NE(a.substr(18), b.substr(18));
}

TEST(CoreProxy, UnsupportedControllerRefusesSet) {
  auto p = unsupportedProxy();
  EXPECT_FALSE(p->Supported());
  EXPECT_FALSE(p->Active());
  EXPECT_TRUE(p->Clear());
  auto st = p->Set(ProxySpec{"127.0.0.1", 1, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kProxyUnsupported);
}

TEST(CoreConfig, ClashAddrAndTun) {
  struct Case {
    const char* config;
    const char* addr;
    bool tun;
  };
  const std::vector<Case> cases = {
      {R"({"experimental":{"clash_api":{"external_controller":" 127.0.0.1:9090 "}}})",
       "127.0.0.1:9090", false},
      {R"({"experimental":{"clash_api":{"external_controller":"[::1]:9090"}}})", "[::1]:9090",
       false},
      // Trimmed of Unicode spaces, as the policy trimmed the same value.
      {R"({"experimental":{"clash_api":{"external_controller":"\u3000127.0.0.1:9090\u00a0"}}})",
       "127.0.0.1:9090", false},
      {R"({"experimental":{"clash_api":{"external_controller":":9090"}}})", ":9090", false},
      {R"({"experimental":{"clash_api":{"external_controller":"localhost"}}})", "", false},
      {R"({"experimental":{"clash_api":{"external_controller":"::1:9090"}}})", "", false},
      {R"({"experimental":{"clash_api":{"external_controller":9090}}})", "", false},
      {R"({"experimental":{"clash_api":[]}})", "", false},
      {R"({"experimental":"x"})", "", false},
      {R"({"inbounds":[1,{"type":"mixed"},{"type":"tun"}]})", "", true},
      {R"({"inbounds":[{"type":"TUN"}]})", "", false},
      {R"({"inbounds":{"type":"tun"}})", "", false},
  };
  for (const auto& c : cases) {
    auto tree = decodeConfigTree(c.config);
    ASSERT_TRUE(tree) << c.config;
    EXPECT_EQ(clashAddr(tree->root()), c.addr) << c.config;
    EXPECT_EQ(tunInbound(tree->root()) != nullptr, c.tun) << c.config;
    EXPECT_EQ(waitWhole(tree->root()), c.tun ? "全局 TUN" : "") << c.config;
  }
}

TEST(CoreEnv, CoreEnvIsExactlyThreeEntries) {
  EXPECT_EQ(coreEnv("W"),
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=W", "TMPDIR=W"}));
}

}  // namespace
}  // namespace kh
