// The pipe server on real pipes: callers identified through the pipe (a
// restricted-token client process for a non-administrator), the settings
// file read per connection, 64 slots, and clients that misbehave.
#include "service/server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "eventually.h"
#include "pipe_fixture.h"
#include "server_fixture.h"
#include "service/server_windows.h"
#include "winsys/peer.h"
#include "winsys/pipe.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::echoMethods;
using khtest::Log;
using khtest::pipeName;
using winsys::PipeConn;

std::string peerJSON(const Peer& p) {
  json::Writer w;
  p.writeJSON(w);
  return w.finish().value();
}

// A server on a fresh pipe, serving on a thread of its own.
struct PipeServer {
  std::string name = pipeName("srv");
  khtest::TempDir dir{"srv"};
  std::string settings = dir / "helper.json";
  Log log;
  std::unique_ptr<winsys::PipeListener> listener;
  std::unique_ptr<Server> server;  // stops before the listener goes

  explicit PipeServer(PeerOfFn peerOf = nullptr,
                      std::chrono::milliseconds readTimeout = kConnReadTimeout,
                      PeerOfFn callerOf = nullptr,
                      std::chrono::milliseconds refusedTimeout = kRefusedLineTimeout) {
    auto l = winsys::ListenPipe(name, std::string(winsys::kPipeBaseSDDL));
    EXPECT_TRUE(l);
    if (!l) return;
    listener = std::move(*l);
    ServerOptions o;
    o.methods = echoMethods();
    o.callerOf = callerOf ? callerOf : [](Stream& s) { return pipeCallerOf(s); };
    o.peerOf = peerOf ? peerOf : [](Stream& s) { return pipePeerOf(s); };
    o.allowed = settingsAccess(settings, log.fn(), systemGroupId);
    o.log = log.fn();
    o.readTimeout = readTimeout;
    o.refusedTimeout = refusedTimeout;
    server = NewServer(std::move(o));
    EXPECT_TRUE(server->start(*listener));
  }
  bool waitActive(size_t n) {
    return khtest::eventually([&] { return server->active() == n; }, 10s);
  }
  std::unique_ptr<PipeConn> dial() {
    auto c = winsys::DialPipe(name, 5s);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

std::string exchange(Stream& s, std::string_view line) {
  std::string text(line);
  text += '\n';
  if (!s.write(text.data(), text.size())) return "<write failed>";
  std::string got;
  char c;
  for (;;) {
    auto n = s.read(&c, 1);
    if (!n) return got.empty() ? "<" + n.error().message() + ">" : got;
    if (c == '\n') return got;
    got += c;
  }
}

bool endsWithoutAnswer(Stream& s) {
  char c;
  auto n = s.read(&c, 1);
  return !n && n.error().is(ErrorKind::Eof);
}

std::string selfSid() { return winsys::CurrentUserSID().value_or(std::string()); }

bool selfIsAdmin() {
  auto p = winsys::ProcessPeer(GetCurrentProcessId());
  return p && p->admin;
}

TEST(ServerPipe, InProcessAdministratorNeedsNoSettings) {
  if (!selfIsAdmin()) GTEST_SKIP() << "the test process is no administrator";
  PipeServer srv;
  auto c = srv.dial();
  ASSERT_TRUE(c);
  const Peer want{0, static_cast<int64_t>(GetCurrentProcessId()), selfSid()};
  EXPECT_EQ(exchange(*c, R"({"id":1,"method":"hello"})"),
            R"({"id":1,"ok":true,"result":)" + peerJSON(want) + "}");
  EXPECT_TRUE(srv.log.snapshot().empty());
}

// The restricted client is a process of its own whose token has
// Administrators deny-only; Wine shows the connection token as the
// server's own, so the process token is what makes it a non-administrator.
TEST(ServerPipe, RestrictedClientIsRefusedUnlessListed) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  const std::string sid = selfSid();
  const auto rid = sidRID(sid);
  for (bool listed : {false, true}) {
    PipeServer srv;
    if (listed) khtest::writeFile(srv.settings, R"({"allow_sids":[")" + sid + R"("]})");
    khtest::ClientProc client = khtest::startClient(
        khtest::pipeClientExe(), {srv.name, "2", "not json", R"({"id":7,"method":"hello"})"},
        token.get());
    ASSERT_TRUE(client.started());
    DWORD code = 0;
    const std::string out = client.finish(code);
    EXPECT_EQ(code, 0u);
    const std::string bad = R"({"id":null,"ok":false,"error":{"code":"bad_request")";
    ASSERT_EQ(out.rfind(bad, 0), 0u) << out;
    const std::string second = out.substr(out.find('\n') + 1);
    if (!listed) {
      // Refused at its first line, whatever it was: the hello is never read.
      EXPECT_EQ(second, "");
      EXPECT_EQ(srv.log.snapshot(), std::vector<std::string>{"拒绝 " + sid + "（pid " +
                                                             std::to_string(client.pid) + "）"});
    } else {
      const Peer want{rid ? static_cast<int64_t>(*rid) : -1, static_cast<int64_t>(client.pid), sid};
      EXPECT_EQ(second, R"({"id":7,"ok":true,"result":)" + peerJSON(want) + "}\n");
      EXPECT_TRUE(srv.log.snapshot().empty());
    }
  }
}

// A non-administrator in this process: the real identification with the
// administrator flag taken away.
PeerOutcome asUser(Stream& s) {
  PeerOutcome o = pipePeerOf(s);
  if (o.status) o.peer = makePeer(o.peer.pid, o.peer.sid, false);
  return o;
}

PeerOutcome callerAsUser(Stream& s) {
  PeerOutcome o = pipeCallerOf(s);
  if (o.status) o.peer = makePeer(o.peer.pid, o.peer.sid, false);
  return o;
}

TEST(ServerPipe, SettingsEditedBetweenConnectionsChangeOnlyTheNext) {
  PipeServer srv(asUser, kConnReadTimeout, callerAsUser);
  const std::string sid = selfSid();
  khtest::writeFile(srv.settings, R"({"allow_sids":[")" + sid + R"("]})");
  auto first = srv.dial();
  ASSERT_TRUE(first);
  EXPECT_NE(exchange(*first, R"({"id":1,"method":"hello"})").find(R"("ok":true)"),
            std::string::npos);
  khtest::writeFile(srv.settings, R"({"allow_sids":[]})");
  // Decided once: the open connection keeps its answer.
  EXPECT_NE(exchange(*first, R"({"id":2,"method":"hello"})").find(R"("ok":true)"),
            std::string::npos);
  auto second = srv.dial();
  ASSERT_TRUE(second);
  EXPECT_NE(exchange(*second, R"({"id":3,"method":"hello"})").find(R"("code":"forbidden")"),
            std::string::npos);
  EXPECT_TRUE(endsWithoutAnswer(*second));
  // Unreadable settings: logged, only administrators.
  khtest::writeFile(srv.settings, "{");
  auto third = srv.dial();
  ASSERT_TRUE(third);
  EXPECT_NE(exchange(*third, R"({"id":4,"method":"hello"})").find(R"("code":"forbidden")"),
            std::string::npos);
  auto lines = srv.log.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("读不了 " + srv.settings + "：", 0), 0u) << lines[1];
}

// Known before it sends anything: a caller that is not allowed and stays
// silent is ended after the short time; one that is allowed is not.
TEST(ServerPipe, SilentCallerNotAllowedIsEndedSoon) {
  khtest::Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  for (bool listed : {false, true}) {
    PipeServer srv(nullptr, kConnReadTimeout, nullptr, 300ms);
    if (listed) khtest::writeFile(srv.settings, R"({"allow_sids":[")" + selfSid() + R"("]})");
    khtest::ClientProc client =
        khtest::startClient(khtest::pipeClientExe(), {"--hold", "1", srv.name}, token.get());
    ASSERT_TRUE(client.started());
    DWORD code = 0;
    if (!listed) {
      EXPECT_EQ(client.finish(code), "open 1\nended\n");
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(srv.log.snapshot(), std::vector<std::string>{"拒绝 " + selfSid() + "（pid " +
                                                             std::to_string(client.pid) + "）"});
    } else {
      EXPECT_TRUE(khtest::eventually([&] { return client.output() == "open 1\n"; }, 10s));
      ASSERT_TRUE(srv.waitActive(1));
      // Well past the short time, it is still held.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(client.output(), "open 1\n");
      EXPECT_EQ(srv.server->active(), 1u);
      client.finish(code, 0);
      EXPECT_TRUE(srv.log.snapshot().empty());
    }
  }
}

TEST(ServerPipe, IdentificationFailureIsLoggedAndForbidden) {
  auto broken = [](Stream& s) {
    winsys::PeerWitnesses w;
    w.connection = [](HANDLE) -> Result<winsys::TokenIdentity> { return Error("no token"); };
    return pipePeerOf(s, w);
  };
  PipeServer srv(broken);
  auto c = srv.dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(
      exchange(*c, R"({"id":1,"method":"hello"})"),
      R"({"id":1,"ok":false,"error":{"code":"forbidden","message":"这个用户（uid -1）不能用 Kestrune 的后台服务"}})");
  const std::string pid = std::to_string(GetCurrentProcessId());
  EXPECT_EQ(srv.log.snapshot(), (std::vector<std::string>{
                                    "认不出连进来的是谁：读不到管道对方的令牌：no token",
                                    "拒绝 uid -1（pid " + pid + "）",
                                }));
}

TEST(ServerPipe, OnlyPipeConnectionsAreIdentified) {
  struct NotAPipe : Stream {
    Result<size_t> read(char*, size_t) override { return eofError(); }
    Result<size_t> write(const char*, size_t n) override { return n; }
    Status close() override { return {}; }
    void setDeadline(Deadline) override {}
    void setReadDeadline(Deadline) override {}
    void setWriteDeadline(Deadline) override {}
  } s;
  PeerOutcome o = pipePeerOf(s);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "不是命名管道连接");
  EXPECT_EQ(o.peer.uid, -1);
  EXPECT_EQ(o.peer.pid, -1);
  EXPECT_EQ(o.peer.sid, "");
}

TEST(ServerPipe, SixtyFiveConnections) {
  PipeServer srv;
  std::vector<std::unique_ptr<PipeConn>> held;
  for (size_t i = 0; i < kMaxConns; ++i) {
    held.push_back(srv.dial());
    ASSERT_TRUE(held.back()) << i;
  }
  ASSERT_TRUE(srv.waitActive(kMaxConns));
  auto extra = srv.dial();
  ASSERT_TRUE(extra);
  EXPECT_TRUE(endsWithoutAnswer(*extra));
  EXPECT_NE(exchange(*held[10], R"({"id":10,"method":"hello"})").find(R"("ok":true)"),
            std::string::npos);
  held[0].reset();
  ASSERT_TRUE(srv.waitActive(kMaxConns - 1));
  auto next = srv.dial();
  ASSERT_TRUE(next);
  EXPECT_NE(exchange(*next, R"({"id":65,"method":"hello"})").find(R"("ok":true)"),
            std::string::npos);
}

TEST(ServerPipe, BadClientsFreeTheirSlots) {
  PipeServer srv;
  {
    // 16 MiB and a byte without a line feed: answered, then closed. The
    // writer runs beside the reader: the answer comes before all is sent.
    auto huge = srv.dial();
    ASSERT_TRUE(huge);
    const std::string big(kMaxLine, 'a');
    auto writing = std::async(std::launch::async, [&] {
      (void)huge->write(big.data(), big.size());
      return huge->write("b", 1);
    });
    std::string reply;
    char c;
    for (;;) {
      auto n = huge->read(&c, 1);
      if (!n || c == '\n') break;
      reply += c;
    }
    EXPECT_EQ(
        reply,
        R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})");
    EXPECT_TRUE(endsWithoutAnswer(*huge));
    (void)writing.get();
  }
  EXPECT_TRUE(srv.waitActive(0));
  // A server whose read deadline is short, so that sending the huge line
  // above could not meet it.
  PipeServer quick(nullptr, 500ms);
  auto silent = quick.dial();
  auto half = quick.dial();
  ASSERT_TRUE(silent && half);
  ASSERT_TRUE(half->write("{\"method\":", 10));
  {
    auto leaver = quick.dial();
    ASSERT_TRUE(leaver->write("{\"method\":\"he", 13));
  }
  EXPECT_TRUE(endsWithoutAnswer(*silent));
  EXPECT_TRUE(endsWithoutAnswer(*half));
  EXPECT_TRUE(quick.waitActive(0));
  auto good = quick.dial();
  ASSERT_TRUE(good);
  EXPECT_NE(exchange(*good, R"({"id":1,"method":"hello"})").find(R"("ok":true)"),
            std::string::npos);
  EXPECT_EQ(srv.log.snapshot(), std::vector<std::string>{});
  EXPECT_EQ(quick.log.snapshot(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kh
