// ctl against a server in the test: the real executable's output and exit
// statuses, and the exchange deadline against a server that never answers.
#include "cmd/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pipe_fixture.h"
#include "service/server.h"
#include "service/server_windows.h"
#include "winsys/pipe.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::pipeName;

constexpr std::string_view kHello =
    R"({"version":"1.0.0","protocol":1,"ratio":1.50,"tag":"\u003cx\u003e","empty":[]})";

// A server with a fixed hello, answering every caller.
struct CtlServer {
  std::string name = pipeName("ctl");
  std::unique_ptr<winsys::PipeListener> listener;
  std::unique_ptr<Server> server;  // stops before the listener goes

  CtlServer() {
    auto l = winsys::ListenPipe(name, std::string(winsys::kPipeBaseSDDL));
    EXPECT_TRUE(l);
    if (!l) return;
    listener = std::move(*l);
    ServerOptions o;
    o.methods.hello = [](const Peer&, std::string_view) { return Reply::ok(std::string(kHello)); };
    o.callerOf = [](Stream& s) { return pipeCallerOf(s); };
    o.peerOf = [](Stream& s) { return pipePeerOf(s); };
    o.allowed = [](const Peer&) { return true; };
    o.log = [](std::string_view) {};
    server = NewServer(std::move(o));
    EXPECT_TRUE(server->start(*listener));
  }
};

std::wstring w(const std::string& s) { return khtest::toWide(s); }

TEST(CtlExe, HelloPrintsTheIndentedResponse) {
  CtlServer srv;
  const std::string want =
      "{\n"
      "  \"id\": 1,\n"
      "  \"ok\": true,\n"
      "  \"result\": {\n"
      "    \"version\": \"1.0.0\",\n"
      "    \"protocol\": 1,\n"
      "    \"ratio\": 1.50,\n"
      "    \"tag\": \"\\u003cx\\u003e\",\n"
      "    \"empty\": []\n"
      "  }\n"
      "}\n";
  const std::vector<std::vector<std::wstring>> forms = {
      {L"ctl", L"--socket", w(srv.name), L"hello"},
      {L"ctl", L"hello", L"-socket", w(srv.name)},
      {L"ctl", L"hello", L"{\"x\":1}", L"--socket", w(srv.name), L"ignored"},
  };
  for (const auto& args : forms) {
    ExeRun r = runExe(helperExe(), args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CtlExe, Failures) {
  CtlServer srv;
  const std::string none = pipeName("ctl-none");
  struct Case {
    const char* what;
    std::vector<std::wstring> args;
    std::string out;
    std::string errPrefix;
  } cases[] = {
      {"unknown method",
       {L"ctl", L"--socket", w(srv.name), L"nope"},
       "{\n  \"id\": 1,\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"unknown_method\",\n"
       "    \"message\": \"没有这个方法：nope\"\n  }\n}\n",
       "kestrune-helper: helper 回了错误（1）\n"},
      {"no method", {L"ctl"}, "", "kestrune-helper: 要写方法名，比如 ctl hello\n"},
      {"params not JSON",
       {L"ctl", L"--socket", w(srv.name), L"stop", L""},
       "",
       "kestrune-helper: 参数不是 JSON\n"},
      {"nobody listening",
       {L"ctl", L"--socket", w(none), L"hello"},
       "",
       "kestrune-helper: 服务没在跑：" + none + "\n"},
  };
  for (const auto& c : cases) {
    ExeRun r = runExe(helperExe(), c.args);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.exitCode, 1u) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.rfind(c.errPrefix, 0), 0u) << c.what << ": " << r.err;
  }
}

// A service with every connection slot taken closes a new connection
// without a word.
TEST(CtlExe, ServiceThatClosesAtOnceIsReportedAsFull) {
  const std::string name = pipeName("ctl-full");
  auto l = winsys::ListenPipe(name, std::string(winsys::kPipeBaseSDDL));
  ASSERT_TRUE(l);
  std::thread closer([&] {
    if (auto s = (*l)->accept()) (void)(*s)->close();
  });
  ExeRun r = runExe(helperExe(), {L"ctl", L"--socket", w(name), L"status"});
  closer.join();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune-helper: " + std::string(kNoSlotText) + "\n");
}

TEST(CtlPipe, SendsOneRequestLine) {
  const std::string name = pipeName("ctl-raw");
  auto l = winsys::ListenPipe(name, std::string(winsys::kPipeBaseSDDL));
  ASSERT_TRUE(l);
  auto served = std::async(std::launch::async, [&]() -> std::string {
    auto s = (*l)->accept();
    if (!s) return "<accept>";
    LineReader r(**s);
    auto line = r.readLine();
    const std::string answer = "{\"id\":1,\"ok\":true,\"result\":[]}\n";
    (void)(*s)->write(answer.data(), answer.size());
    return line ? *line : "<" + line.error().message() + ">";
  });
  auto resp = call(name, "logs", std::string("{ \"after\": 2 }"), 5s);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->ok);
  EXPECT_EQ(resp->result, std::optional<std::string>("[]"));
  EXPECT_EQ(served.get(), R"({"id":1,"method":"logs","params":{"after":2}})");
}

TEST(CtlPipe, ServerThatNeverAnswersTimesOut) {
  const std::string name = pipeName("ctl-mute");
  auto l = winsys::ListenPipe(name, std::string(winsys::kPipeBaseSDDL));
  ASSERT_TRUE(l);
  std::unique_ptr<Stream> held;
  std::thread acceptor([&] {
    auto s = (*l)->accept();
    if (s) held = std::move(*s);
  });
  Streams io{[](std::string_view) { ADD_FAILURE() << "no output expected"; },
             [](std::string_view) {}};
  const auto t0 = std::chrono::steady_clock::now();
  Status st = cmdCtl({"--socket", name, "status"}, io, nullptr, 400ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  acceptor.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout)) << st.error().message();
  EXPECT_EQ(st.error().message(), "i/o timeout");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace kh
