// The portable server over in-memory streams: slots, identification once
// per connection, the access decision, accept errors, and clients that
// misbehave.
#include "service/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "eventually.h"
#include "mem_pipe.h"
#include "server_fixture.h"
#include "temp_dir.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::echoMethods;
using khtest::Log;
using khtest::MemListener;
using khtest::readLineFrom;

const std::string kUser = "S-1-5-21-1-2-3-1001";

bool send(Stream& s, std::string_view text) {
  auto n = s.write(text.data(), text.size());
  return n && *n == text.size();
}

// The end of the stream as a client sees it: no bytes, then EOF.
bool endsWithoutAnswer(Stream& s) {
  char c;
  auto n = s.read(&c, 1);
  return !n && n.error().is(ErrorKind::Eof);
}

// A server serving a MemListener on a thread of its own.
struct Running {
  MemListener listener;
  Log log;
  std::atomic<int> identified{0};
  std::unique_ptr<Server> server;

  explicit Running(std::function<PeerOutcome()> who = nullptr, AllowedFn allowed = nullptr,
                   std::chrono::milliseconds readTimeout = kConnReadTimeout) {
    ServerOptions o;
    o.readTimeout = readTimeout;
    o.methods = echoMethods();
    o.peerOf = [this, who](Stream&) {
      ++identified;
      return who ? who() : PeerOutcome{makePeer(42, kUser, false), {}};
    };
    o.allowed = allowed ? allowed : [](const Peer&) { return true; };
    o.log = log.fn();
    server = NewServer(std::move(o));
    EXPECT_TRUE(server->start(listener));
  }
  ~Running() { stop(); }
  void stop() {
    if (!server) return;
    server->stop();
    server.reset();
  }
  bool waitActive(size_t n) {
    return khtest::eventually([&] { return server->active() == n; }, 5s);
  }
};

TEST(ServerPeer, UidFromAdministratorFlagAndSid) {
  struct Case {
    std::string sid;
    bool admin;
    int64_t uid;
  } cases[] = {
      {kUser, true, 0},          {"S-1-5-18", true, 0},   {kUser, false, 1001},
      {"S-1-12-1-5", false, -1}, {"S-1-5-18", false, -1}, {"", false, -1},
  };
  for (const auto& c : cases) {
    Peer p = makePeer(7, c.sid, c.admin);
    EXPECT_EQ(p.uid, c.uid) << c.sid << " " << c.admin;
    EXPECT_EQ(p.pid, 7);
    EXPECT_EQ(p.sid, c.sid);
  }
}

class SettingsAccess : public ::testing::Test {
 protected:
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }

  khtest::TempDir dir_{"server"};
  std::string path_ = dir_ / "helper.json";
  Log log_;
};

TEST_F(SettingsAccess, ReadForEachDecision) {
  AllowedFn allowed = settingsAccess(path_, log_.fn());
  const Peer admin = makePeer(1, "S-1-5-21-9-9-9-500", true);
  const Peer user = makePeer(2, "S-1-5-21-1-2-3-1001", false);
  const Peer cloud = makePeer(3, "S-1-12-1-77", false);
  const Peer unknown = makePeer(4, "", false);
  struct Step {
    const char* what;
    std::optional<std::string> content;  // nullopt: no file
    bool admin, user, cloud, unknown;
    bool logged;
  } steps[] = {
      {"no file", std::nullopt, true, false, false, false, false},
      {"user listed in lower case", R"({"allow_sids":["s-1-5-21-1-2-3-1001"]})", true, true, false,
       false, false},
      {"cloud account listed", R"({"allow_sids":["S-1-12-1-77"]})", true, false, true, false,
       false},
      {"unreadable", "{not json", true, false, false, false, true},
      {"empty list", R"({"allow_sids":[]})", true, false, false, false, false},
  };
  for (const auto& s : steps) {
    if (s.content)
      write(*s.content);
    else
      std::filesystem::remove(path_);
    const size_t before = log_.snapshot().size();
    EXPECT_EQ(allowed(admin), s.admin) << s.what;
    EXPECT_EQ(allowed(user), s.user) << s.what;
    EXPECT_EQ(allowed(cloud), s.cloud) << s.what;
    EXPECT_EQ(allowed(unknown), s.unknown) << s.what;
    auto lines = log_.snapshot();
    EXPECT_EQ(lines.size() > before, s.logged) << s.what;
    if (s.logged) {
      EXPECT_EQ(lines.back().rfind("读不了 " + path_ + "：", 0), 0u) << lines.back();
      EXPECT_TRUE(lines.back().ends_with("（只认管理员）")) << lines.back();
    }
  }
}

TEST(ServerConcurrent, IdentifiesOncePerConnectionAfterItsFirstRequest) {
  Running r;
  auto c = r.listener.dial();
  ASSERT_TRUE(r.waitActive(1));
  EXPECT_EQ(r.identified, 0);  // nothing read yet, nobody asked
  ASSERT_TRUE(send(*c, "\n{\"id\":1,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c),
            R"({"id":1,"ok":true,"result":{"uid":1001,"pid":42,"sid":")" + kUser + R"("}})");
  ASSERT_TRUE(send(*c, "{\"id\":2,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c).substr(0, 16), R"({"id":2,"ok":tru)");
  EXPECT_EQ(r.identified, 1);
  c.reset();
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_TRUE(r.log.snapshot().empty());
}

TEST(ServerConcurrent, ClientThatSendsNothingIsNeverIdentified) {
  Running r;
  r.listener.dial().reset();
  auto garbage = r.listener.dial();
  ASSERT_TRUE(send(*garbage, "not json\n"));
  EXPECT_EQ(
      readLineFrom(*garbage).rfind(R"({"id":null,"ok":false,"error":{"code":"bad_request")", 0),
      0u);
  garbage.reset();
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_EQ(r.identified, 0);
}

TEST(ServerConcurrent, CallerNotAllowedIsForbiddenAtItsFirstRequest) {
  Running r(nullptr, [](const Peer&) { return false; });
  auto c = r.listener.dial();
  ASSERT_TRUE(send(*c, "nonsense\n"));
  const std::string bad = readLineFrom(*c);
  EXPECT_NE(bad.find(R"("code":"bad_request")"), std::string::npos) << bad;
  EXPECT_NE(bad.find("不是 JSON："), std::string::npos) << bad;
  ASSERT_TRUE(send(*c, "{\"id\":\"x\",\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c),
            R"({"id":"x","ok":false,"error":{"code":"forbidden","message":"这个用户（)" + kUser +
                R"(）不能用 Kestrune 的后台服务"}})");
  EXPECT_TRUE(endsWithoutAnswer(*c));
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_EQ(r.log.snapshot(), std::vector<std::string>{"拒绝 " + kUser + "（pid 42）"});
}

TEST(ServerConcurrent, IdentificationFailureIsLoggedAndForbidden) {
  Running r([] { return PeerOutcome{Peer{-1, 17, ""}, Error("读不到管道对方的令牌：boom")}; });
  auto c = r.listener.dial();
  ASSERT_TRUE(send(*c, "{\"method\":\"hello\"}\n"));
  EXPECT_EQ(
      readLineFrom(*c),
      R"({"id":null,"ok":false,"error":{"code":"forbidden","message":"这个用户（uid -1）不能用 Kestrune 的后台服务"}})");
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_EQ(r.log.snapshot(), (std::vector<std::string>{
                                  "认不出连进来的是谁：读不到管道对方的令牌：boom",
                                  "拒绝 uid -1（pid 17）",
                              }));
}

TEST(ServerConcurrent, SixtyFifthConnectionClosedUnansweredUntilASlotFrees) {
  Running r;
  std::vector<std::unique_ptr<khtest::MemEnd>> held;
  for (size_t i = 0; i < kMaxConns; ++i) held.push_back(r.listener.dial());
  ASSERT_TRUE(r.waitActive(kMaxConns));
  auto extra = r.listener.dial();
  (void)send(*extra, "{\"method\":\"hello\"}\n");  // may find it closed already
  EXPECT_TRUE(endsWithoutAnswer(*extra));
  EXPECT_EQ(r.server->active(), kMaxConns);
  // Every held connection is still served.
  ASSERT_TRUE(send(*held[63], "{\"id\":63,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*held[63]).substr(0, 17), R"({"id":63,"ok":tru)");
  held[0].reset();
  ASSERT_TRUE(r.waitActive(kMaxConns - 1));
  auto next = r.listener.dial();
  ASSERT_TRUE(send(*next, "{\"id\":65,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*next).substr(0, 17), R"({"id":65,"ok":tru)");
}

TEST(ServerConcurrent, MisbehavingClientsDoNotDisturbOthers) {
  Running r;
  {
    // 16 MiB and one byte with no line feed: answered, then closed.
    auto huge = r.listener.dial();
    ASSERT_TRUE(send(*huge, std::string(kMaxLine + 1, 'a')));
    EXPECT_EQ(
        readLineFrom(*huge),
        R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})");
    EXPECT_TRUE(endsWithoutAnswer(*huge));
  }
  EXPECT_TRUE(r.waitActive(0));
  // A server whose read deadline is short, so that reading the huge line
  // above could not meet it.
  Running quick(nullptr, nullptr, 300ms);
  auto silent = quick.listener.dial();
  auto half = quick.listener.dial();
  ASSERT_TRUE(send(*half, "{\"method\":"));
  auto leaver = quick.listener.dial();
  ASSERT_TRUE(send(*leaver, "{\"method\":\"hel"));
  leaver.reset();
  auto good = quick.listener.dial();
  for (int id = 1; id <= 2; ++id) {
    ASSERT_TRUE(send(*good, "{\"id\":" + std::to_string(id) + ",\"method\":\"hello\"}\n"));
    EXPECT_EQ(readLineFrom(*good).substr(0, 8), "{\"id\":" + std::to_string(id) + ",");
  }
  // The read deadline ends the silent and the half-line clients quietly.
  EXPECT_TRUE(endsWithoutAnswer(*silent));
  EXPECT_TRUE(endsWithoutAnswer(*half));
  EXPECT_TRUE(quick.waitActive(0));
  auto fresh = quick.listener.dial();
  ASSERT_TRUE(send(*fresh, "{\"id\":3,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*fresh).substr(0, 16), R"({"id":3,"ok":tru)");
  EXPECT_EQ(r.identified, 0);
  EXPECT_EQ(quick.identified, 2);
  EXPECT_TRUE(r.log.snapshot().empty());
  EXPECT_TRUE(quick.log.snapshot().empty());
}

TEST(ServerConcurrent, AcceptErrors) {
  Running r;
  r.listener.failNext(timeoutError());
  r.listener.failNext(Error("transient"));
  auto c = r.listener.dial();
  ASSERT_TRUE(send(*c, "{\"id\":1,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c).substr(0, 16), R"({"id":1,"ok":tru)");
  EXPECT_EQ(r.log.snapshot(), std::vector<std::string>{"accept：transient"});
  // A closed listener ends serve.
  (void)r.listener.close();
  EXPECT_TRUE(r.server->served()->wait(10s));  // serve returned
  EXPECT_EQ(r.listener.accepted, 1);
}

TEST(ServerConcurrent, CloseEndsServeOnTheNextAcceptError) {
  Running r;
  r.server->close();
  r.server->close();
  r.listener.failNext(Error("anything"));
  EXPECT_TRUE(r.server->served()->wait(10s));  // serve returned
  EXPECT_TRUE(r.log.snapshot().empty());
}

TEST(ServerConcurrent, DestructionEndsOpenConnections) {
  Running r;
  auto idle = r.listener.dial();
  auto busy = r.listener.dial();
  ASSERT_TRUE(send(*busy, "{\"id\":1,\"method\":\"hello\"}\n"));
  EXPECT_FALSE(readLineFrom(*busy).empty());
  ASSERT_TRUE(r.waitActive(2));
  r.stop();  // serve returns; the Server goes and takes its connections
  EXPECT_TRUE(endsWithoutAnswer(*idle));
  EXPECT_TRUE(endsWithoutAnswer(*busy));
}

}  // namespace
}  // namespace kh
