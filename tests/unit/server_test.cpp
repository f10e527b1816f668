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
// A connection dialled with this tag is an administrator's.
const std::string kAdmin = "S-1-5-21-1-2-3-500";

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

// A server serving a MemListener on a thread of its own. The caller is
// the same at accept and at the first request: the dialled tag's SID, else
// who, else kUser.
struct Running {
  MemListener listener;
  Log log;
  std::atomic<int> accepted{0};    // identifications at accept
  std::atomic<int> identified{0};  // at a first request
  std::unique_ptr<Server> server;

  explicit Running(std::function<PeerOutcome()> who = nullptr, AllowedFn allowed = nullptr,
                   std::chrono::milliseconds readTimeout = kConnReadTimeout,
                   const std::function<void(ServerOptions&)>& tune = nullptr) {
    ServerOptions o;
    o.readTimeout = readTimeout;
    o.methods = echoMethods();
    auto caller = [who](Stream& s) {
      const auto* end = dynamic_cast<khtest::MemEnd*>(&s);
      if (end && !end->tag.empty())
        return PeerOutcome{makePeer(42, end->tag, end->tag == kAdmin), {}};
      return who ? who() : PeerOutcome{makePeer(42, kUser, false), {}};
    };
    o.callerOf = [this, caller](Stream& s) {
      ++accepted;
      return caller(s);
    };
    o.peerOf = [this, caller](Stream& s) {
      ++identified;
      return caller(s);
    };
    o.allowed = allowed ? allowed : [](const Peer&) { return true; };
    o.log = log.fn();
    if (tune) tune(o);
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
  AllowedFn allowed = settingsAccess(path_, log_.fn(), systemGroupId);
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

TEST(ServerConcurrent, IdentifiesAtAcceptAndOnceMoreAtTheFirstRequest) {
  Running r;
  auto c = r.listener.dial();
  ASSERT_TRUE(r.waitActive(1));
  EXPECT_TRUE(khtest::eventually([&] { return r.accepted == 1; }, 5s));
  EXPECT_EQ(r.identified, 0);  // nothing read yet, the pipe could not tell
  ASSERT_TRUE(send(*c, "\n{\"id\":1,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c),
            R"({"id":1,"ok":true,"result":{"uid":1001,"pid":42,"sid":")" + kUser + R"("}})");
  ASSERT_TRUE(send(*c, "{\"id\":2,\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*c).substr(0, 16), R"({"id":2,"ok":tru)");
  EXPECT_EQ(r.identified, 1);
  EXPECT_EQ(r.accepted, 1);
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

// Whatever a caller that is not allowed sends first, or within the short
// time when it sends nothing, ends its connection; each is logged once.
TEST(ServerConcurrent, CallerNotAllowedIsAnsweredOnceThenClosed) {
  Running r(
      nullptr, [](const Peer&) { return false; }, kConnReadTimeout,
      [](ServerOptions& o) { o.refusedTimeout = 200ms; });
  auto garbage = r.listener.dial();
  ASSERT_TRUE(send(*garbage, "nonsense\n{\"id\":\"y\",\"method\":\"hello\"}\n"));
  const std::string bad = readLineFrom(*garbage);
  EXPECT_NE(bad.find(R"("code":"bad_request")"), std::string::npos) << bad;
  EXPECT_NE(bad.find("不是 JSON："), std::string::npos) << bad;
  EXPECT_TRUE(endsWithoutAnswer(*garbage));
  auto asking = r.listener.dial();
  ASSERT_TRUE(send(*asking, "{\"id\":\"x\",\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*asking),
            R"({"id":"x","ok":false,"error":{"code":"forbidden","message":"这个用户（)" + kUser +
                R"(）不能用 Kestrune 的后台服务"}})");
  EXPECT_TRUE(endsWithoutAnswer(*asking));
  // Silent, and half a line: ended after the short time, not the long one.
  auto silent = r.listener.dial();
  auto half = r.listener.dial();
  ASSERT_TRUE(send(*half, "{\"id\":"));
  EXPECT_TRUE(endsWithoutAnswer(*silent));
  EXPECT_TRUE(endsWithoutAnswer(*half));
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_EQ(r.identified, 0);
  EXPECT_EQ(r.log.snapshot(), std::vector<std::string>(4, "拒绝 " + kUser + "（pid 42）"));
}

// The first request's caller must be the one accepted, or be allowed too.
TEST(ServerConcurrent, FirstRequestShowingAnotherCallerIsDecidedAgain) {
  const std::string other = "S-1-5-21-1-2-3-1002", listed = "S-1-5-21-1-2-3-1003";
  struct Case {
    std::string name;
    PeerOutcome atAccept, atRequest;
    std::string reply;  // the start of it
    std::vector<std::string> log;
  } cases[] = {
      {"the same caller",
       {makePeer(42, kUser, false), {}},
       {makePeer(42, kUser, false), {}},
       R"({"id":1,"ok":true,"result":{"uid":1001,)",
       {}},
      {"an administrator, then a user not listed",
       {makePeer(42, kAdmin, true), {}},
       {makePeer(42, other, false), {}},
       R"({"id":1,"ok":false,"error":{"code":"forbidden","message":"这个用户（)" + other,
       {"拒绝 " + other + "（pid 42）"}},
      {"a listed user, then another listed one",
       {makePeer(42, kUser, false), {}},
       {makePeer(43, listed, false), {}},
       R"({"id":1,"ok":true,"result":{"uid":1003,"pid":43,)",
       {}},
      {"unknown at the request",
       {makePeer(42, kUser, false), {}},
       {Peer{-1, 17, ""}, Error("boom")},
       R"({"id":1,"ok":false,"error":{"code":"forbidden","message":"这个用户（uid -1）)",
       {"认不出连进来的是谁：boom", "拒绝 uid -1（pid 17）"}},
      // The same uid and pid: the groups alone admitted it at accept.
      {"a Unix caller in a listed group, then in another",
       {Peer{.uid = 1000, .pid = 42, .sid = "", .gid = 100}, {}},
       {Peer{.uid = 1000, .pid = 42, .sid = "", .gid = 1000, .groups = {27}}, {}},
       R"({"id":1,"ok":false,"error":{"code":"forbidden","message":"这个用户（uid 1000）)",
       {"拒绝 uid 1000（pid 42）"}},
  };
  for (const auto& c : cases) {
    std::atomic<int> decided{0};
    Running r(
        nullptr,
        [&](const Peer& p) {
          ++decided;
          return p.uid == 0 || p.sid == kUser || p.sid == listed || p.gid == 100;
        },
        kConnReadTimeout,
        [&](ServerOptions& o) {
          o.callerOf = [&](Stream&) { return c.atAccept; };
          o.peerOf = [&](Stream&) { return c.atRequest; };
        });
    auto conn = r.listener.dial();
    ASSERT_TRUE(send(*conn, "{\"id\":1,\"method\":\"hello\"}\n"));
    const std::string got = readLineFrom(*conn);
    EXPECT_EQ(got.rfind(c.reply, 0), 0u) << c.name << ": " << got;
    conn.reset();
    EXPECT_TRUE(r.waitActive(0));
    EXPECT_EQ(r.log.snapshot(), c.log) << c.name;
    // Decided at accept, and again only for another caller.
    EXPECT_EQ(decided, c.atRequest.status && c.name != "the same caller" ? 2 : 1) << c.name;
  }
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
  for (size_t i = 0; i < kMaxConns; ++i) held.push_back(r.listener.dial(kAdmin));
  ASSERT_TRUE(r.waitActive(kMaxConns));
  auto extra = r.listener.dial(kAdmin);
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

std::string fullLine(size_t n) {
  return "64 个连接都占满了，再连进来的关掉了 " + std::to_string(n) + " 个";
}
std::string overLimitLine(const std::string& caller, size_t n) {
  return caller + " 已经开着 16 个连接，再连进来的关掉了 " + std::to_string(n) + " 个";
}

// No caller but an administrator holds more than a quarter of the slots;
// its next connection is closed unanswered, as when all are taken.
TEST(ServerLimits, OneCallerHoldsAQuarterOfTheSlots) {
  Running r;
  const std::string other = "S-1-5-21-1-2-3-1002";
  // Answered, so each counts against its caller before the next comes.
  auto served = [&](const std::string& tag) {
    auto c = r.listener.dial(tag);
    EXPECT_TRUE(send(*c, "{\"id\":1,\"method\":\"hello\"}\n"));
    EXPECT_EQ(readLineFrom(*c).substr(0, 16), R"({"id":1,"ok":tru)") << tag;
    return c;
  };
  std::vector<std::unique_ptr<khtest::MemEnd>> held;
  for (int i = 0; i < 16; ++i) held.push_back(served(""));  // kUser
  for (int i = 0; i < 2; ++i) {
    auto extra = r.listener.dial();
    (void)send(*extra, "{\"method\":\"hello\"}\n");
    EXPECT_TRUE(endsWithoutAnswer(*extra));
  }
  for (int i = 0; i < 16; ++i) held.push_back(served(other));
  auto extra = r.listener.dial(other);
  EXPECT_TRUE(endsWithoutAnswer(*extra));
  // Each caller's first one is logged at once, the next within the minute
  // is not.
  EXPECT_EQ(r.log.snapshot(),
            (std::vector<std::string>{overLimitLine(kUser, 1), overLimitLine(other, 1)}));
  // Administrators are not limited, up to all the slots.
  for (size_t i = held.size(); i < kMaxConns; ++i) held.push_back(served(kAdmin));
  ASSERT_TRUE(r.waitActive(kMaxConns));
  auto beyond = r.listener.dial(kAdmin);
  EXPECT_TRUE(endsWithoutAnswer(*beyond));
  EXPECT_EQ(r.log.snapshot().back(), fullLine(1));
  // A caller that gave one back may have it again.
  held[0].reset();
  ASSERT_TRUE(r.waitActive(kMaxConns - 1));
  held[0] = served("");
}

TEST(ServerLimits, TurnAwaysLoggedAtMostOnceAMinuteWithTheCount) {
  const auto base = StreamClock::now();
  std::atomic<int> seconds{0};
  Running r(nullptr, nullptr, kConnReadTimeout, [&](ServerOptions& o) {
    o.clock = [&] { return base + std::chrono::seconds(seconds.load()); };
  });
  std::vector<std::unique_ptr<khtest::MemEnd>> held;
  for (size_t i = 0; i < kMaxConns; ++i) held.push_back(r.listener.dial(kAdmin));
  ASSERT_TRUE(r.waitActive(kMaxConns));
  auto turnedAway = [&] {
    auto c = r.listener.dial(kAdmin);
    EXPECT_TRUE(endsWithoutAnswer(*c));
  };
  struct Step {
    int at;  // seconds
    int extras;
    std::vector<std::string> log;
  } steps[] = {
      {0, 1, {fullLine(1)}},
      {0, 2, {fullLine(1)}},
      {59, 1, {fullLine(1)}},
      {60, 1, {fullLine(1), fullLine(4)}},
      {61, 1, {fullLine(1), fullLine(4)}},
  };
  for (const auto& s : steps) {
    seconds = s.at;
    for (int i = 0; i < s.extras; ++i) turnedAway();
    EXPECT_EQ(r.log.snapshot(), s.log) << "at " << s.at;
  }
  // A count still untold is told when a connection ends after the minute.
  seconds = 120;
  held[0].reset();
  EXPECT_TRUE(khtest::eventually([&] { return r.log.snapshot().size() == 3; }, 5s));
  EXPECT_EQ(r.log.snapshot().back(), fullLine(1));
}

// The lines being read on all connections share one budget; a line that
// has no room ends its connection as a line too long does.
TEST(ServerLimits, UnfinishedLinesShareOneBudget) {
  Running r(nullptr, nullptr, kConnReadTimeout, [](ServerOptions& o) { o.lineBudget = 1 << 20; });
  const std::string pad(300 << 10, 'p');  // grows to 512 KiB
  auto a = r.listener.dial(), b = r.listener.dial();
  ASSERT_TRUE(send(*a, "{\"id\":\"a\",\"method\":\"hello\",\"pad\":\"" + pad));
  ASSERT_TRUE(send(*b, "{\"id\":\"b\",\"method\":\"hello\",\"pad\":\"" + pad));
  ASSERT_TRUE(khtest::eventually([&] { return r.server->lineBytes() == 1u << 20; }, 5s));
  auto c = r.listener.dial();
  ASSERT_TRUE(send(*c, "{\"id\":\"c\",\"method\":\"hello\"}\n"));
  EXPECT_EQ(
      readLineFrom(*c),
      R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})");
  EXPECT_TRUE(endsWithoutAnswer(*c));
  // The lines under way are served, and give their room back.
  ASSERT_TRUE(send(*a, "\"}\n"));
  EXPECT_EQ(readLineFrom(*a).substr(0, 16), R"({"id":"a","ok":t)");
  ASSERT_TRUE(khtest::eventually([&] { return r.server->lineBytes() == 512u << 10; }, 5s));
  auto d = r.listener.dial();
  ASSERT_TRUE(send(*d, "{\"id\":\"d\",\"method\":\"hello\"}\n"));
  EXPECT_EQ(readLineFrom(*d).substr(0, 16), R"({"id":"d","ok":t)");
  a.reset();
  b.reset();
  d.reset();
  EXPECT_TRUE(r.waitActive(0));
  EXPECT_EQ(r.server->lineBytes(), 0u);
  EXPECT_TRUE(r.log.snapshot().empty());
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
