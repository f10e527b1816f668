// The real program's run command over the real pipe, with the stand-in
// sing-box as its child: every method, the error replies, request ids, the
// connection and line limits, long polls, a long start, Ctrl+C, the checks
// of run's options, the start-up hook and the log file's rotation.
#include <winsock2.h>
// winsock2 before windows.h
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h: it needs its types.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "cmd/main.h"
#include "cmd/run.h"
#include "cmd/run_windows.h"
#include "eventually.h"
#include "helper_process.h"
#include "test_locks.h"
#include "texts.h"
#include "winsys/peer.h"
#include "wire/peer.h"

namespace kh {
namespace {

using khtest::freePort;

using namespace std::chrono_literals;
using khtest::HelperConn;
using khtest::HelperProcess;
using khtest::TempDir;
using khtest::toWide;

// A configuration the policy accepts: a loopback Clash API (which the
// stand-in opens once it runs), optionally a TUN inbound, and the stand-in's
// script.
std::string config(std::string_view fake = "{}", bool tun = false) {
  std::string s = R"({ "log": {"level": "info"})";
  if (tun) s += R"(, "inbounds": [{"type": "tun", "tag": "tun-in"}])";
  s += R"(, "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
       std::to_string(freePort()) + "\"}}";
  s += R"(, "fake": )" + std::string(fake) + " }";
  return s;
}

std::string startLine(std::string_view id, std::string_view cfg, int waitMs = 10000) {
  return R"({"id":)" + std::string(id) + R"(,"method":"start","params":{"config":)" +
         std::string(cfg) + R"(,"wait_ms":)" + std::to_string(waitMs) + "}}";
}

json::Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? std::move(*v) : json::Value();
}

// The member at a path of keys, or null.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    cur = cur->find(k);
    if (!cur) return nullptr;
  }
  return cur;
}
std::string str(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = at(v, path);
  return m ? m->stringValue() : "<missing>";
}
int64_t num(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = at(v, path);
  return m && m->isNumber() ? std::stoll(m->numberText()) : -999;
}

struct LogEntry {
  int64_t seq;
  std::string run, src, text;
};

// logs from after, long-polling until a line satisfies want (or limit).
template <class Want>
std::vector<LogEntry> logsUntil(HelperProcess& h, int64_t after, Want want,
                                std::chrono::seconds limit = 30s) {
  std::vector<LogEntry> all;
  HelperConn c = h.connect();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    json::Value r = parsed(c.call(R"({"id":1,"method":"logs","params":{"after":)" +
                                  std::to_string(after) + R"(,"wait_ms":2000}})"));
    const json::Value* lines = at(r, {"result", "lines"});
    if (!lines) break;
    bool found = false;
    for (const json::Value& l : lines->items()) {
      all.push_back({num(l, {"seq"}), str(l, {"run"}), str(l, {"src"}), str(l, {"text"})});
      found = found || want(all.back());
    }
    after = num(r, {"result", "next"});
    if (found) break;
  }
  return all;
}

bool hasText(const std::vector<LogEntry>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.text == text) return true;
  return false;
}

// A handle that keeps the pid from being reused while the test watches it.
khtest::Handle openProcess(int64_t pid) {
  return khtest::Handle(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
}
bool endsWithin(const khtest::Handle& h, std::chrono::milliseconds limit) {
  return h && WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

// Positions of the texts in the log, in the order given; npos for a missing one.
std::vector<size_t> positions(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  for (const auto& t : texts) at.push_back(log.find(t));
  return at;
}

// ---------------------------------------------------------------------------

// Each suite here holds the machine's names: the program's run under its
// own name secures the machine's data directory first. E2ELogFile, which
// starts no program, keeps the lock with the rest of the file.
KH_LOCKED_SUITE(E2EMethods, khtest::kMachineNames);
KH_LOCKED_SUITE(E2EErrors, khtest::kMachineNames);
KH_LOCKED_SUITE(E2EProtocol, khtest::kMachineNames);
KH_LOCKED_SUITE(E2EConnections, khtest::kMachineNames);
KH_LOCKED_SUITE(E2ELogs, khtest::kMachineNames);
KH_LOCKED_SUITE(E2EConcurrency, khtest::kMachineNames);
KH_LOCKED_SUITE(E2EAccess, khtest::kMachineNames);
KH_LOCKED_SUITE(E2ERun, khtest::kMachineNames);
KH_LOCKED_SUITE(E2ELogFile, khtest::kMachineNames);

TEST_F(E2EMethods, EveryMethodOverThePipe) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  HelperConn c = h.connect();
  ASSERT_TRUE(c.valid());

  const std::string helloLine = c.call(R"({"id":1,"method":"hello","params":{"ignored":true}})");
  json::Value hello = parsed(helloLine);
  EXPECT_EQ(num(hello, {"result", "protocol"}), 1);
  EXPECT_EQ(str(hello, {"result", "helper_version"}), "1.0.0");
  EXPECT_EQ(str(hello, {"result", "os"}), "windows");
  EXPECT_EQ(str(hello, {"result", "arch"}), "amd64");
  EXPECT_EQ(num(hello, {"result", "pid"}), static_cast<int64_t>(h.pid()));
  EXPECT_EQ(str(hello, {"result", "singbox", "path"}), h.singbox);
  EXPECT_EQ(str(hello, {"result", "singbox", "version"}), "1.13.2");
  EXPECT_EQ(str(hello, {"result", "singbox", "sha256"}), sha256Hex(khtest::readFile(h.singbox)));
  EXPECT_NE(helloLine.find(R"("features":["tun"],)"), std::string::npos) << helloLine;
  EXPECT_EQ(num(hello, {"result", "peer", "uid"}), 0);
  EXPECT_EQ(num(hello, {"result", "peer", "pid"}), static_cast<int64_t>(GetCurrentProcessId()));
  EXPECT_EQ(str(hello, {"result", "peer", "sid"}), winsys::CurrentUserSID().value_or("?"));

  const std::string idleLine = c.call(R"({"id":2,"method":"status"})");
  json::Value idle = parsed(idleLine);
  EXPECT_EQ(str(idle, {"result", "state"}), "idle");
  EXPECT_EQ(at(idle, {"result", "run_id"}), nullptr);
  EXPECT_EQ(at(idle, {"result", "owner_uid"}), nullptr);
  EXPECT_NE(idleLine.find(R"("last_exit":null,"last_error":null,)"), std::string::npos) << idleLine;

  // The digest is over the exact bytes sent, blanks included.
  const std::string cfg = config();
  const std::string startedLine = c.call(startLine("3", cfg));
  json::Value started = parsed(startedLine);
  ASSERT_TRUE(at(started, {"result"})) << startedLine;
  const std::string run = str(started, {"result", "run_id"});
  const int64_t pid = num(started, {"result", "pid"});
  EXPECT_EQ(run.rfind("r-", 0), 0u) << run;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(str(started, {"result", "config_sha256"}), sha256Hex(cfg));
  khtest::Handle child = openProcess(pid);
  ASSERT_TRUE(child);
  EXPECT_EQ(khtest::readFile(h.state + "\\core.pid"), std::to_string(pid) + "\n");

  json::Value running = parsed(c.call(R"({"id":4,"method":"status","params":[1]})"));
  EXPECT_EQ(str(running, {"result", "state"}), "running");
  EXPECT_EQ(str(running, {"result", "run_id"}), run);
  EXPECT_EQ(num(running, {"result", "pid"}), pid);
  EXPECT_EQ(num(running, {"result", "owner_uid"}), 0);
  EXPECT_EQ(str(running, {"result", "config_sha256"}), sha256Hex(cfg));

  // The helper's lines and the child's own output, both tagged with the run.
  const std::string childLine = "network: updated default interface Ethernet, index 4";
  auto lines = logsUntil(h, 0, [&](const LogEntry& l) {
    return l.src == "core" && l.text.find(childLine) != std::string::npos;
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text.rfind("sing-box 起了（pid " + std::to_string(pid) + "，配置 " +
                                    sha256Hex(cfg).substr(0, 12) + "）",
                                0),
            0u)
      << lines[0].text;
  EXPECT_EQ(lines[0].src, "helper");
  bool fromChild = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.run, run) << l.text;
    fromChild = fromChild || (l.src == "core" && l.text.find(childLine) != std::string::npos);
  }
  EXPECT_TRUE(fromChild);

  // Wine never hands CTRL_BREAK to the child: the grace passes and it is
  // ended by force with code 1.
  const std::string stoppedLine = c.call(R"({"id":5,"method":"stop","params":{"grace_ms":300}})");
  json::Value stopped = parsed(stoppedLine);
  ASSERT_TRUE(at(stopped, {"result", "was_running"})) << stoppedLine;
  EXPECT_TRUE(at(stopped, {"result", "was_running"})->boolValue());
  EXPECT_TRUE(endsWithin(child, 10s));
  EXPECT_FALSE(khtest::exists(h.state + "\\core.pid"));
  if (khtest::underWine()) {
    EXPECT_EQ(num(stopped, {"result", "exit_code"}), 1);
    EXPECT_NE(h.log().find("sing-box 300 毫秒内没停，强制结束（App 让停）"), std::string::npos)
        << h.log();
  } else {
    EXPECT_EQ(num(stopped, {"result", "exit_code"}), 0);
  }
  EXPECT_EQ(at(stopped, {"result", "signal"}), nullptr);
  EXPECT_NE(h.log().find(khtest::text::kStoppedByApp), std::string::npos) << h.log();

  const std::string afterLine = c.call(R"({"id":6,"method":"status"})");
  json::Value after = parsed(afterLine);
  // The stopped run is still described, without a process.
  EXPECT_EQ(str(after, {"result", "state"}), "idle");
  EXPECT_EQ(str(after, {"result", "run_id"}), run);
  EXPECT_EQ(num(after, {"result", "owner_uid"}), 0);
  EXPECT_EQ(at(after, {"result", "pid"}), nullptr);
  ASSERT_TRUE(at(after, {"result", "last_exit", "by_stop"})) << afterLine;
  EXPECT_TRUE(at(after, {"result", "last_exit", "by_stop"})->boolValue());

  EXPECT_EQ(c.call(R"({"id":7,"method":"stop","params":null})"),
            R"({"id":7,"ok":true,"result":{"was_running":false}})");
  EXPECT_EQ(
      c.call(R"({"id":8,"method":"uninstall"})"),
      R"({"id":8,"ok":false,"error":{"code":"unsupported","message":"这个系统上用安装包 / 控制面板卸载"}})");
  EXPECT_EQ(
      c.call(R"({"id":9,"method":"Hello"})"),
      R"({"id":9,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法：Hello"}})");
}

// Every error reply the protocol can give here, on one connection: none but
// forbidden ends it.
TEST_F(E2EErrors, RepliesOfTheErrorTable) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  struct Case {
    std::string line;
    std::string reply;  // the whole line, or its beginning when prefix
    bool prefix = false;
  } cases[] = {
      {"not json", R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"不是 JSON：)",
       true},
      {R"({"id":1,"method":7})",
       R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"不是 JSON：)", true},
      {R"({"id":2,"method":"stop","params":{"grace_ms":"x"}})",
       R"({"id":2,"ok":false,"error":{"code":"bad_request","message":"params 不对：)", true},
      {R"({"id":3,"method":"logs","params":[1]})",
       R"({"id":3,"ok":false,"error":{"code":"bad_request","message":"params 不对：)", true},
      {R"({"id":4,"method":"start","params":"x"})",
       R"({"id":4,"ok":false,"error":{"code":"bad_request","message":"params 不对：)", true},
      {R"({"id":5,"method":"start","params":{"config":{"services":[{"type":"x"}]}}})",
       R"({"id":5,"ok":false,"error":{"code":"config_rejected","message":"services 不能写"}})"},
      {R"({"id":6,"method":"start","params":{"config":{"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}}}})",
       R"({"id":6,"ok":false,"error":{"code":"config_rejected","message":"experimental.clash_api.external_controller 只能是 127.0.0.1 / [::1] 上的端口"}})"},
      {R"({"id":7,"method":"start","params":{"config":"{}"}})",
       R"({"id":7,"ok":false,"error":{"code":"config_rejected","message":"config 必须是 JSON 对象"}})"},
      {R"({"id":8,"method":"start","params":{"config":{},"system_proxy":{"host":"127.0.0.1","port":2080}}})",
       R"({"id":8,"ok":false,"error":{"code":"unsupported","message":"这个系统上 helper 不管系统代理，App 自己设"}})"},
      {R"({"id":9,"method":"uninstall","params":{"x":1}})",
       R"({"id":9,"ok":false,"error":{"code":"unsupported","message":"这个系统上用安装包 / 控制面板卸载"}})"},
      {R"({"id":10,"method":"nope"})",
       R"({"id":10,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法：nope"}})"},
      {R"({"id":11})",
       R"({"id":11,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法："}})"},
  };
  HelperConn c = h.connect();
  ASSERT_TRUE(c.valid());
  for (const Case& k : cases) {
    const std::string got = c.call(k.line);
    if (k.prefix)
      EXPECT_EQ(got.rfind(k.reply, 0), 0u) << k.line << "\n" << got;
    else
      EXPECT_EQ(got, k.reply) << k.line;
  }
  // Blank lines get no reply; the connection still serves.
  EXPECT_EQ(c.call("  \r\n\r\n"
                   R"({"id":12,"method":"stop"})"),
            R"({"id":12,"ok":true,"result":{"was_running":false}})");
  // Nothing of the refused starts ran.
  json::Value st = parsed(c.call(R"({"id":13,"method":"status"})"));
  EXPECT_EQ(str(st, {"result", "state"}), "idle");
  EXPECT_EQ(at(st, {"result", "run_id"}), nullptr);
}

// The two ways a start fails after the policy: sing-box's check refuses the
// configuration, or the child ends while the start waits for it.
TEST_F(E2EErrors, StartFailuresAfterThePolicy) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  HelperConn c = h.connect();
  ASSERT_TRUE(c.valid());

  // The check's output, trimmed, is the message; at most its last 2000
  // bytes; without output, the check run's own error.
  const std::string fatal = R"(FATAL[0000] outbound[0]: unknown type \"vmessx\")";
  EXPECT_EQ(
      c.call(startLine("1", config(R"({"check_fail":"outbound[0]: unknown type \"vmessx\""})"))),
      R"({"id":1,"ok":false,"error":{"code":"config_invalid","message":")" + fatal + "\"}}");
  const std::string longLine = c.call(startLine(
      "2",
      config(R"({"check_output":"0123456789","check_output_repeat":300,"check_fail":"end"})")));
  const std::string longMessage = str(parsed(longLine), {"error", "message"});
  EXPECT_EQ(longMessage.size(), 2000u) << longLine;
  EXPECT_TRUE(longMessage.ends_with("0123456789FATAL[0000] end")) << longLine;
  const std::string quiet = c.call(startLine("3", config(R"({"check_exit_code":2})")));
  EXPECT_EQ(str(parsed(quiet), {"error", "code"}), "config_invalid") << quiet;
  EXPECT_NE(str(parsed(quiet), {"error", "message"}).find('2'), std::string::npos) << quiet;
  json::Value idle = parsed(c.call(R"({"id":4,"method":"status"})"));
  EXPECT_EQ(str(idle, {"result", "state"}), "idle");

  // Restarts are on by default; an exit during the wait is still the
  // start's failure, with the last 20 lines the child printed in that run.
  // Its Clash API never opens, so no poll can find it up before it dies.
  std::string output;
  for (int i = 1; i <= 30; ++i) output += "line " + std::to_string(i) + "\\n";
  const std::string died = c.call(startLine(
      "5", config(R"({"exit_after_ms":0,"exit_code":3,"listen_delay_ms":600000,"output":")" +
                  output + "\"}")));
  json::Value err = parsed(died);
  EXPECT_EQ(str(err, {"error", "code"}), "start_failed") << died;
  EXPECT_EQ(str(err, {"error", "message"}), "sing-box 起来就退出了（code 3）");
  const json::Value* printed = at(err, {"error", "lines"});
  ASSERT_TRUE(printed) << died;
  std::vector<std::string> got;
  for (const json::Value& l : printed->items()) got.push_back(l.stringValue());
  // The same as the tail of the child's lines in the log ring.
  std::vector<std::string> ring;
  for (const LogEntry& l : logsUntil(
           h, 0, [](const LogEntry& l) { return l.text == "sing-box 起来就退出了（code 3）"; }))
    if (l.src == "core") ring.push_back(l.text);
  ASSERT_GE(ring.size(), 30u);
  EXPECT_EQ(got, std::vector<std::string>(ring.end() - 20, ring.end()));
  EXPECT_NE(std::find(got.begin(), got.end(), "line 30"), got.end()) << died;
  EXPECT_TRUE(got.back().ends_with(" ERROR fake: exiting with code 3")) << died;
  json::Value failed = parsed(c.call(R"({"id":6,"method":"status"})"));
  EXPECT_EQ(str(failed, {"result", "state"}), "failed");
  EXPECT_EQ(str(failed, {"result", "last_error"}), "sing-box 起来就退出了（code 3）");
  EXPECT_EQ(num(failed, {"result", "last_exit", "code"}), 3);
  EXPECT_EQ(num(failed, {"result", "restarts"}), 0);
}

TEST_F(E2EProtocol, RequestIdsOfEveryTypeAreEchoed) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  const struct {
    const char* id;    // as sent; nullptr: no id member
    const char* echo;  // as it must come back
    bool byValue = false;
  } cases[] = {
      {"7", "7"},
      {"-2.50e3", "-2.50e3"},
      {"18446744073709551616", "18446744073709551616"},
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      // The same string, its escape kept or decoded.
      {R"("中文\n\u00e9")", R"("中文\né")", true},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"({ "a" : [ 1 , {"b":null} ] })", R"({"a":[1,{"b":null}]})"},
      {"{}", "{}"},
      {R"([ 1, "x", [] ])", R"([1,"x",[]])"},
      {nullptr, "null"},
  };
  HelperConn c = h.connect();
  ASSERT_TRUE(c.valid());
  for (const auto& k : cases) {
    const std::string line = k.id ? std::string(R"({"id":)") + k.id + R"(,"method":"stop"})"
                                  : std::string(R"({"method":"stop"})");
    const std::string got = c.call(line);
    const std::string rest = R"(,"ok":true,"result":{"was_running":false}})";
    if (!k.byValue) {
      EXPECT_EQ(got, std::string(R"({"id":)") + k.echo + rest) << line;
      continue;
    }
    ASSERT_TRUE(got.ends_with(rest)) << got;
    json::Value id = parsed(got.substr(6, got.size() - 6 - rest.size()));
    EXPECT_TRUE(id == parsed(k.echo)) << got;
  }
}

TEST_F(E2EConnections, SixtyFourServedAndTheSixtyFifthClosed) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  // A connection answered once holds its slot; a slot that an earlier
  // connection is still giving back may refuse one, which then tries again.
  auto served = [&](int i) -> HelperConn {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      HelperConn c = h.connect();
      const std::string id = std::to_string(i);
      if (c.call(R"({"id":)" + id + R"(,"method":"status"})").rfind(R"({"id":)" + id + ",", 0) == 0)
        return c;
    }
    return HelperConn(nullptr);
  };
  std::vector<HelperConn> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(served(i));
    ASSERT_TRUE(held.back().valid()) << i;
  }
  HelperConn extra = h.connect();
  ASSERT_TRUE(extra.valid());
  EXPECT_TRUE(extra.endsWithoutAnswer());
  // The log says why (the count may include a refusal of the retries above).
  EXPECT_TRUE(h.waitLog("64 个连接都占满了，再连进来的关掉了 ")) << h.log();
  // The held ones still answer, and a freed slot serves a new caller.
  EXPECT_EQ(held[63].call(R"({"id":"again","method":"stop"})"),
            R"({"id":"again","ok":true,"result":{"was_running":false}})");
  held[0].close();
  EXPECT_TRUE(served(64).valid());
}

TEST_F(E2EProtocol, LineOfSixteenMiBAndOneByteMore) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  // Members besides id, method and params are ignored: one pads the line.
  auto line = [](size_t total) {
    const std::string head = R"({"id":"big","method":"stop","pad":")";
    const std::string tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  {
    HelperConn c = h.connect();
    ASSERT_TRUE(c.valid());
    const std::string max = line(kMaxLine);
    ASSERT_EQ(max.size(), 16777216u);
    auto writing = std::async(std::launch::async,
                              [&] { return c.stream().write(max.data(), max.size()).has_value(); });
    EXPECT_EQ(c.readLine(), R"({"id":"big","ok":true,"result":{"was_running":false}})");
    EXPECT_TRUE(writing.get());
    // Still open after the longest line.
    EXPECT_EQ(c.call(R"({"id":2,"method":"stop"})"),
              R"({"id":2,"ok":true,"result":{"was_running":false}})");
  }
  {
    HelperConn c = h.connect();
    ASSERT_TRUE(c.valid());
    const std::string over = line(kMaxLine + 1);
    // The reply comes before all is sent; the rest of the write may fail.
    auto writing =
        std::async(std::launch::async, [&] { (void)c.stream().write(over.data(), over.size()); });
    EXPECT_EQ(
        c.readLine(),
        R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})");
    EXPECT_TRUE(c.endsWithoutAnswer());
    (void)c.stream().close();
    writing.get();
  }
  // The helper goes on serving others.
  EXPECT_EQ(h.call(R"({"id":3,"method":"stop"})"),
            R"({"id":3,"ok":true,"result":{"was_running":false}})");
}

TEST_F(E2ELogs, LongPollEndsWhenALineArrives) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  // Nothing was ever logged: an empty list, and a wait with nothing new
  // lasts the whole wait.
  HelperConn c = h.connect();
  ASSERT_TRUE(c.valid());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(
      c.call(R"({"id":1,"method":"logs","params":{"after":0,"wait_ms":300}})"),
      R"({"id":1,"ok":true,"result":{"dropped":false,"lines":[],"next":0,"run_id":"","state":"idle"}})");
  EXPECT_GE(khtest::secondsSince(t0), 0.3);

  // A long poll that waits for the first line; the start on another
  // connection writes it. Had the poll not yet begun to wait, it answers
  // at once with the same line.
  auto polled = std::async(std::launch::async, [&] {
    const auto t = std::chrono::steady_clock::now();
    std::string r = c.call(R"({"id":2,"method":"logs","params":{"after":0,"wait_ms":10000}})");
    return std::make_pair(r, khtest::secondsSince(t));
  });
  EXPECT_EQ(polled.wait_for(200ms), std::future_status::timeout);
  const std::string startedLine = h.call(startLine("3", config()));
  json::Value started = parsed(startedLine);
  ASSERT_TRUE(at(started, {"result", "pid"})) << startedLine;
  const auto [reply, took] = polled.get();
  json::Value r = parsed(reply);
  ASSERT_TRUE(at(r, {"result", "lines"})) << reply;
  ASSERT_GE(at(r, {"result", "lines"})->size(), 1u) << reply;
  // The first line of the new run: the helper's "started" line, or the
  // child's own first line when its output reader was quicker.
  const json::Value& first = at(r, {"result", "lines"})->items()[0];
  EXPECT_EQ(str(first, {"run"}), str(started, {"result", "run_id"})) << reply;
  if (str(first, {"src"}) == "helper") {
    EXPECT_EQ(
        str(first, {"text"})
            .rfind("sing-box 起了（pid " + std::to_string(num(started, {"result", "pid"})), 0),
        0u)
        << reply;
  }
  EXPECT_LT(took, 9.0) << "the poll waited out its whole wait";
}

// status and logs need only the state lock: they answer while a start
// that waits the whole wait for a TUN, or a stop in its grace, holds the
// Core.
TEST_F(E2EConcurrency, StatusAndLogsAnswerWhileAStartOrStopRuns) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  auto starting = std::async(std::launch::async,
                             [&] { return h.call(startLine("1", config("{}", true), 6000)); });
  auto lines = logsUntil(
      h, 0, [](const LogEntry& l) { return l.text.rfind("sing-box 起了（pid ", 0) == 0; });
  ASSERT_FALSE(lines.empty());
  json::Value st = parsed(h.call(R"({"id":2,"method":"status"})"));
  EXPECT_EQ(str(st, {"result", "state"}), "running");
  const int64_t pid = num(st, {"result", "pid"});
  EXPECT_GT(pid, 0);
  EXPECT_EQ(starting.wait_for(0ms), std::future_status::timeout)
      << "status was only answered after the start";
  const std::string doneLine = starting.get();
  EXPECT_EQ(num(parsed(doneLine), {"result", "pid"}), pid) << doneLine;
  auto rest = logsUntil(h, lines.back().seq,
                        [](const LogEntry& l) { return l.text.find("全局 TUN") == 0; });
  EXPECT_TRUE(hasText(rest, "全局 TUN：等满 6000 ms 再回（sing-box 起好以后还要一会儿才通）"));

  // Under Wine the failed CTRL_BREAK is logged once the stop holds the
  // Core, and the grace then runs out in full.
  if (!khtest::underWine()) return;
  auto stopping = std::async(std::launch::async, [&] {
    return h.call(R"({"id":3,"method":"stop","params":{"grace_ms":4000}})");
  });
  ASSERT_TRUE(h.waitLog("给 sing-box（pid " + std::to_string(pid) + "）发 CTRL_BREAK 失败"))
      << h.log();
  EXPECT_EQ(str(parsed(h.call(R"({"id":4,"method":"status"})")), {"result", "state"}), "running");
  const std::string polled = h.call(R"({"id":5,"method":"logs","params":{"after":0}})");
  EXPECT_NE(polled.find(R"("state":"running")"), std::string::npos) << polled;
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout)
      << "status and logs were only answered after the stop";
  EXPECT_NE(stopping.get().find(R"("was_running":true)"), std::string::npos);
}

// A caller that is not an administrator (a process with Administrators
// deny-only) is served only when the settings file lists its SID; the file
// is read for each new connection.
TEST_F(E2EAccess, RestrictedCallerNeedsToBeListed) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  const std::string sid = winsys::CurrentUserSID().value_or("");
  ASSERT_FALSE(sid.empty());
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  // Reads two lines, or with count -1 until the helper ends the connection.
  auto callAsUser = [&](const char* count, DWORD& pid) {
    khtest::ClientProc client = khtest::startClient(
        khtest::pipeClientExe(), {h.pipe, count, "not json", R"({"id":7,"method":"hello"})"},
        token.get());
    EXPECT_TRUE(client.started());
    pid = client.pid;
    DWORD code = 0;
    std::string out = client.finish(code);
    EXPECT_EQ(code, 0u);
    return out;
  };
  const std::string notJson = R"({"id":null,"ok":false,"error":{"code":"bad_request")";

  DWORD pid = 0;
  std::string out = callAsUser("-1", pid);
  ASSERT_EQ(out.rfind(notJson, 0), 0u) << out;
  // Refused at the first line, and then the connection ends (the client
  // read to the end): the request after it is never read.
  EXPECT_EQ(out.substr(out.find('\n') + 1), "");
  EXPECT_TRUE(h.waitLog("拒绝 " + sid + "（pid " + std::to_string(pid) + "）"));

  // Spelled with a leading zero, as a hand-edited file might: the same user.
  std::string spelled = sid;
  spelled.insert(spelled.rfind('-') + 1, "0");
  khtest::writeFile(h.settings, R"({"allow_sids":[")" + spelled + R"("]})");
  out = callAsUser("2", pid);
  ASSERT_EQ(out.rfind(notJson, 0), 0u) << out;
  json::Value hello = parsed(out.substr(out.find('\n') + 1));
  EXPECT_TRUE(at(hello, {"ok"})->boolValue()) << out;
  const auto rid = sidRID(sid);
  EXPECT_EQ(num(hello, {"result", "peer", "uid"}), rid ? static_cast<int64_t>(*rid) : -1);
  EXPECT_EQ(num(hello, {"result", "peer", "pid"}), pid);
  EXPECT_EQ(str(hello, {"result", "peer", "sid"}), sid);
}

// A caller that is not allowed gets one answer for its first line, whatever
// it is, and nothing after it is read.
TEST_F(E2EAccess, RefusedCallerEndsAfterItsFirstLine) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  const std::string sid = winsys::CurrentUserSID().value_or("");
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  const std::string forbidden = R"("ok":false,"error":{"code":"forbidden","message":"这个用户（)" +
                                sid + "）不能用 Kestrune 的后台服务\"}}\n";
  const struct {
    std::string first, reply;  // reply: its start
  } cases[] = {
      {R"({"id":"r","method":"status"})", R"({"id":"r",)" + forbidden},
      {"not json", R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"不是 JSON：)"},
      {"", R"({"id":null,)" + forbidden},
      {"  ", R"({"id":null,)" + forbidden},
  };
  for (const auto& c : cases) {
    khtest::ClientProc client =
        khtest::startClient(khtest::pipeClientExe(),
                            {h.pipe, "-1", c.first, R"({"id":8,"method":"hello"})"}, token.get());
    ASSERT_TRUE(client.started());
    DWORD code = 0;
    const std::string out = client.finish(code);
    EXPECT_EQ(code, 0u) << c.first;
    EXPECT_EQ(out.rfind(c.reply, 0), 0u) << c.first << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.first << ": " << out;
    EXPECT_TRUE(h.waitLog("拒绝 " + sid + "（pid " + std::to_string(client.pid) + "）")) << c.first;
  }
}

size_t countOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One process opening every slot and sending nothing: a quarter is held,
// the rest closed at once, and the held ones ended soon, since the caller
// is not allowed; meanwhile others are served.
TEST_F(E2EAccess, SilentConnectionsLockNobodyOut) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  const std::string sid = winsys::CurrentUserSID().value_or("");
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  khtest::ClientProc client =
      khtest::startClient(khtest::pipeClientExe(), {"--hold", "64", h.pipe}, token.get());
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(h.waitLog(sid + " 已经开着 16 个连接，再连进来的关掉了 1 个")) << h.log();
  EXPECT_EQ(h.call(R"({"id":1,"method":"stop"})"),
            R"({"id":1,"ok":true,"result":{"was_running":false}})");
  // Every connection is ended by the helper; the client then exits itself.
  DWORD code = 0;
  const std::string out = client.finish(code, 60000);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_EQ(out.rfind("open 64\n", 0), 0u) << out;
  EXPECT_EQ(countOf(out, "ended\n"), 64u) << out;
  EXPECT_TRUE(h.waitLog("拒绝 " + sid + "（pid " + std::to_string(client.pid) + "）"));
}

// An allowed caller that is no administrator holds 16 connections at most;
// the helper closes the rest unanswered and keeps serving others.
TEST_F(E2EConnections, OneCallerHoldsAQuarterOfTheSlots) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  const std::string sid = winsys::CurrentUserSID().value_or("");
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  khtest::writeFile(h.settings, R"({"allow_sids":[")" + sid + R"("]})");
  khtest::ClientProc client =
      khtest::startClient(khtest::pipeClientExe(), {"--hold", "20", h.pipe}, token.get());
  ASSERT_TRUE(client.started());
  EXPECT_TRUE(khtest::eventually([&] { return countOf(client.output(), "ended\n") >= 4; }, 30s))
      << client.output();
  ASSERT_TRUE(h.waitLog(sid + " 已经开着 16 个连接，再连进来的关掉了 1 个")) << h.log();
  EXPECT_EQ(h.call(R"({"id":1,"method":"stop"})"),
            R"({"id":1,"ok":true,"result":{"was_running":false}})");
  // The 16 stay; they are allowed, so no short time ends them.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(countOf(client.output(), "ended\n"), 4u) << client.output();
  DWORD code = 0;
  client.finish(code, 0);
}

// Lines under way on all connections share one budget: four lines of 12 MiB
// fill it, a fifth connection's short line is too long, and once a line is
// done its room serves others again.
TEST_F(E2EProtocol, UnfinishedLinesShareOneBudget) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  const std::string pad(12 << 20, 'a');
  std::vector<HelperConn> big;
  for (int i = 0; i < 4; ++i) {
    big.push_back(h.connect());
    ASSERT_TRUE(big.back().valid());
    const std::string head = R"({"id":"big)" + std::to_string(i) + R"(","method":"stop","pad":")";
    ASSERT_TRUE(big.back().stream().write(head.data(), head.size()));
    ASSERT_TRUE(big.back().stream().write(pad.data(), pad.size()));
  }
  // The helper may still be reading the last of them: until then a short
  // line fits.
  const std::string tooLong =
      R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})";
  EXPECT_TRUE(khtest::eventually(
      [&] {
        HelperConn over = h.connect();
        return over.call(R"({"id":5,"method":"stop"})") == tooLong && over.endsWithoutAnswer();
      },
      30s));
  EXPECT_EQ(big[0].call(R"("})"), R"({"id":"big0","ok":true,"result":{"was_running":false}})");
  // The finished line's room is given back when its connection reads on.
  EXPECT_TRUE(khtest::eventually(
      [&] {
        return h.call(R"({"id":6,"method":"stop"})") ==
               R"({"id":6,"ok":true,"result":{"was_running":false}})";
      },
      10s));
}

TEST_F(E2ERun, RefusesASingBoxThatIsNotAnAbsoluteFile) {
  TempDir dir("e2e-bad");
  const std::string missing = dir / "nope.exe";
  const struct {
    std::string singbox, message;
  } cases[] = {
      {"fake-singbox.exe", "--singbox 要写绝对路径：fake-singbox.exe"},
      {"tools\\fake-singbox.exe", "--singbox 要写绝对路径：tools\\fake-singbox.exe"},
      // Rooted without a drive, and a drive without a root: still relative.
      {"\\fake-singbox.exe", "--singbox 要写绝对路径：\\fake-singbox.exe"},
      {"C:fake-singbox.exe", "--singbox 要写绝对路径：C:fake-singbox.exe"},
      {missing, "找不到 sing-box：" + missing},
      {dir.path(), "找不到 sing-box：" + dir.path()},
  };
  for (const auto& k : cases) {
    const std::string state = dir / "state";
    const std::string settings = dir / "helper.json";
    ExeRun r =
        runExe(toWide(khtest::helperExePath()),
               {L"run", L"--socket", L"\\\\.\\pipe\\kh-e2e-never", L"--singbox", toWide(k.singbox),
                L"--state", toWide(state), L"--settings", toWide(settings)});
    ASSERT_TRUE(r.ok) << k.singbox;
    EXPECT_EQ(r.exitCode, 1u) << k.singbox;
    EXPECT_EQ(r.out, "");
    // Start-up hook lines may come first; the failure is the last line.
    const std::string want = "kestrune-helper: " + k.message + "\n";
    ASSERT_GE(r.err.size(), want.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
    EXPECT_EQ(r.err.find("起来了"), std::string::npos) << r.err;
    EXPECT_FALSE(khtest::exists(state));
    EXPECT_FALSE(khtest::exists(settings));
  }
}

// Ctrl+C with a child running: the shutdown stops the child with the 3 s
// grace (under Wine CTRL_BREAK never arrives, so it is ended by force) and
// ends with status 0. Nothing may stop a child first: a stop leaves the
// program's console for the child's and comes back only to a parent's, so
// a program with a console of its own has none left to get Ctrl+C on.
TEST_F(E2ERun, CtrlCStopsTheChildAndEnds) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  const std::string startedLine = h.call(startLine("1", config()));
  const int64_t pid = num(parsed(startedLine), {"result", "pid"});
  ASSERT_GT(pid, 0) << startedLine;
  khtest::Handle child = openProcess(pid);
  ASSERT_TRUE(child);

  ASSERT_TRUE(h.sendCtrlC());
  const auto code = h.waitExit(30s);
  ASSERT_TRUE(code) << h.log();
  EXPECT_EQ(*code, 0u);
  EXPECT_TRUE(endsWithin(child, 10s));
  EXPECT_FALSE(khtest::exists(h.state + "\\core.pid"));

  const std::string log = h.log();
  std::vector<std::string> order = {"收到 Ctrl+C，收尾退出", "sing-box 停了（helper 退出）",
                                    "kestrune-helper 退出"};
  if (khtest::underWine())
    order.insert(order.begin() + 1, "sing-box 3000 毫秒内没停，强制结束（helper 退出）");
  const auto pos = positions(log, order);
  for (size_t i = 0; i < pos.size(); ++i) {
    EXPECT_NE(pos[i], std::string::npos) << order[i] << "\n" << log;
    if (i > 0) {
      EXPECT_LT(pos[i - 1], pos[i]) << order[i] << "\n" << log;
    }
  }
  EXPECT_EQ(log.find("收到 Ctrl+C"), log.rfind("收到 Ctrl+C")) << log;
  // The last word is the firewall clean-up (Wine's netsh always "deletes").
  if (khtest::underWine()) {
    EXPECT_GT(log.rfind("删了防火墙规则「sing-tun ("), pos.back()) << log;
  }
  EXPECT_EQ(h.out(), "");
}

// A connection held open across the stop signal cannot start a child once
// the final stop has begun: it is ended first, so nothing outlives the run
// (no child, no pid file).
TEST_F(E2ERun, NoStartAfterTheStopSignal) {
  HelperProcess h;
  ASSERT_TRUE(h.start()) << h.log();
  const std::string cfg = config();
  const std::string first = h.call(startLine("1", cfg));
  ASSERT_GT(num(parsed(first), {"result", "pid"}), 0) << first;
  HelperConn held = h.connect();
  ASSERT_EQ(held.call(R"({"id":0,"method":"status"})").rfind(R"({"id":0,"ok":true)", 0), 0u);

  ASSERT_TRUE(h.sendCtrlC());
  ASSERT_TRUE(h.waitLog("收到 Ctrl+C")) << h.log();
  // The final stop takes its whole grace under Wine: a start sent now
  // arrives while it runs.
  const std::string reply = held.call(startLine("2", cfg));
  const json::Value r = parsed(reply.front() == '{' ? reply : "null");
  khtest::Handle late;
  if (const int64_t pid = num(r, {"result", "pid"}); pid > 0) late = openProcess(pid);

  const auto code = h.waitExit(30s);
  ASSERT_TRUE(code) << h.log();
  EXPECT_EQ(*code, 0u);
  EXPECT_FALSE(khtest::exists(h.state + "\\core.pid")) << reply << "\n" << h.log();
  if (late) {
    EXPECT_TRUE(endsWithin(late, 0ms)) << reply;
  }
}

// Processes whose parent had this pid and whose image is the stand-in.
int standInsOf(DWORD parent) {
  khtest::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
    if (e.th32ParentProcessID == parent && std::wstring_view(e.szExeFile) == L"fake-singbox.exe")
      ++n;
  return n;
}

// The service killed outright in the middle of a start, during the check
// run or during the readiness wait: its job takes the child along, and the
// next service on the same run directory deals with what was left and
// starts normally.
TEST_F(E2ERun, KilledDuringAStartLeavesNothingThatBlocksTheNext) {
  struct Case {
    const char* name;
    std::string fake;
    const char* leftOver;  // what the killed start had left in the run directory
  } cases[] = {
      {"check", R"({"check_sleep_ms":20000})", "core\\config.json"},
      {"wait", R"({"listen_delay_ms":20000})", "core.pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess first;
    ASSERT_TRUE(first.start()) << first.log();
    HelperConn conn = first.connect();
    ASSERT_TRUE(conn.send(startLine("1", config(c.fake), 30000)));
    ASSERT_TRUE(khtest::eventually([&] { return khtest::exists(first.state + "\\" + c.leftOver); },
                                   20s, 20ms))
        << first.log();
    Sleep(300);  // the check or run child is up
    first.kill();
    EXPECT_TRUE(khtest::eventually([&] { return standInsOf(first.pid()) == 0; }, 5s, 50ms))
        << "the killed service's child outlived it";

    HelperProcess second;
    second.state = first.state;
    ASSERT_TRUE(second.start()) << second.log();
    EXPECT_FALSE(khtest::exists(first.state + "\\core.pid")) << second.log();
    const std::string reply = second.call(startLine("2", config()));
    EXPECT_GT(num(parsed(reply), {"result", "pid"}), 0) << reply << "\n" << second.log();
  }
}

// The start-up hook acts only for the program's own file name: under Wine
// its firewall clean-up always reports a deleted rule (netsh does nothing
// and exits 0), so the copy's log must begin with the start line instead.
TEST_F(E2ERun, StartupHookOnlyUnderItsOwnName) {
  if (!khtest::underWine()) GTEST_SKIP() << "only Wine's netsh reports a rule for every name";
  TempDir bin("e2e-bin");
  const std::string copy = bin / "kestrune-helper-copy.exe";
  ASSERT_TRUE(CopyFileW(toWide(khtest::helperExePath()).c_str(), toWide(copy).c_str(), FALSE));
  const std::string ownDir =
      khtest::helperExePath().substr(0, khtest::helperExePath().find_last_of('\\'));
  struct {
    std::string exe, firstLine;
  } cases[] = {
      {khtest::helperExePath(), "删了防火墙规则「sing-tun (" + ownDir + "\\sing-box.exe)」"},
      {copy, "kestrune-helper 1.0.0 起来了："},
  };
  for (const auto& k : cases) {
    HelperProcess h(k.exe);
    ASSERT_TRUE(h.start()) << k.exe << "\n" << h.log();
    const std::string log = h.log();
    // "YYYY-MM-DD HH:MM:SS " and the message.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(20, k.firstLine.size()), k.firstLine) << k.exe << "\n" << log;
    EXPECT_EQ(log.find("删了防火墙规则") < log.find("起来了"), k.exe != copy) << log;
  }
}

// redirectLog runs only under the service manager, so it is driven here in
// this process, with standard error put back afterwards.
TEST_F(E2ELogFile, RotatedAtStartOnlyAboveFourMiB) {
  const struct {
    std::optional<uint64_t> size;  // none: no log file yet
    bool rotated;
  } cases[] = {
      {kLogRotateSize + 1, true}, {kLogRotateSize, false}, {10, false}, {std::nullopt, false}};
  for (const auto& k : cases) {
    const std::string what = k.size ? std::to_string(*k.size) : "none";
    TempDir dir("e2e-log");
    const std::string path = dir / "helper.log";
    const std::string old(static_cast<size_t>(k.size.value_or(0)), 'o');
    if (k.size) khtest::writeFile(path, old);
    khtest::writeFile(path + ".1", "older");

    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(redirectLog(path)) << what;
    const HANDLE file = GetStdHandle(STD_ERROR_HANDLE);
    logLine("新的一行");
    SetStdHandle(STD_ERROR_HANDLE, saved);
    ASSERT_NE(file, saved);
    CloseHandle(file);

    // A log line is the 19 characters of the time, a blank and the text.
    const std::string line = " 新的一行\n";
    const std::string now = khtest::readFile(path);
    EXPECT_EQ(khtest::readFile(path + ".1"), k.rotated ? old : "older") << what;
    const std::string kept = k.rotated ? "" : old;
    ASSERT_EQ(now.size(), kept.size() + 19 + line.size()) << what;
    EXPECT_EQ(now.substr(0, kept.size()), kept) << what;
    EXPECT_EQ(now.substr(now.size() - line.size()), line) << what;
  }
  // A log that cannot be opened leaves standard error alone.
  TempDir dir("e2e-log");
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_FALSE(redirectLog(dir.path()));
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), saved);
  SetStdHandle(STD_ERROR_HANDLE, saved);
}

// A helper.log that is a second name of another file: nothing is appended
// to that file; the name goes aside and a new log takes its place. Under
// Wine a link to a file opens as its target and cannot be moved as itself:
// it is left alone, and so is standard error.
TEST_F(E2ELogFile, ALinkedLogIsNeverWrittenThrough) {
  TempDir dir("e2e-log"), outside("e2e-out");
  const std::string path = dir / "helper.log", target = outside / "target.txt";
  khtest::writeFile(target, "keep");
  ASSERT_TRUE(CreateHardLinkW(toWide(path).c_str(), toWide(target).c_str(), nullptr))
      << GetLastError();
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  Status st = redirectLog(path);
  const HANDLE file = GetStdHandle(STD_ERROR_HANDLE);
  if (st) logLine("新的一行");
  SetStdHandle(STD_ERROR_HANDLE, saved);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_NE(file, saved);
  CloseHandle(file);
  EXPECT_EQ(khtest::readFile(target), "keep");
  EXPECT_EQ(khtest::readFile(path).size(), 19 + std::string(" 新的一行\n").size());
  EXPECT_EQ(khtest::findNames(dir / "helper.log.untrusted-*").size(), 1u);

  if (!khtest::underWine()) return;
  TempDir dir2("e2e-log");
  const std::string linked = dir2 / "helper.log";
  khtest::UnixLink link(target, linked);
  ASSERT_TRUE(link.made());
  st = redirectLog(linked);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "挪不开 " + linked + "：它是链接");
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), saved);
  EXPECT_EQ(khtest::readFile(target), "keep");
}

}  // namespace
}  // namespace kh
