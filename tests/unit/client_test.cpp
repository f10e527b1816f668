// The ctl client over in-memory streams: argument forms, the request it
// sends, the printed response and the outcomes.
#include "cmd/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mem_pipe.h"
#include "temp_dir.h"
#include "texts.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// A fake service: every dial gets a connection whose other end reads one
// line, records it and sends the scripted answer (nothing when empty),
// then closes.
struct FakeService {
  std::string answer;
  std::vector<std::string> dialed;  // pipe names
  std::vector<std::string> requests;
  std::vector<std::thread> threads;
  std::mutex mu;

  ~FakeService() { join(); }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  Dialer dialer() {
    return [this](std::string_view name,
                  std::chrono::milliseconds timeout) -> Result<std::unique_ptr<Stream>> {
      EXPECT_EQ(timeout, 3s);
      auto p = khtest::memPair();
      std::lock_guard lock(mu);
      dialed.emplace_back(name);
      threads.emplace_back([this, server = std::move(p.server)] {
        std::string line = khtest::readLineFrom(*server);
        {
          std::lock_guard lock(mu);
          requests.push_back(line);
        }
        if (!answer.empty()) (void)server->write(answer.data(), answer.size());
        (void)server->close();
      });
      return std::unique_ptr<Stream>(std::move(p.client));
    };
  }
};

struct Outcome {
  Status st;
  std::string out, err;
};

Outcome runCtl(FakeService& svc, const Args& args) {
  Outcome o;
  Streams io{[&](std::string_view s) { o.out += s; }, [&](std::string_view s) { o.err += s; }};
  o.st = cmdCtl(args, io, svc.dialer());
  return o;
}

class CtlFiles : public ::testing::Test {
 protected:
  std::string file(std::string_view name, std::string_view text) {
    std::string p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  khtest::TempDir dir_{"ctl"};
};

TEST_F(CtlFiles, ArgumentForms) {
  const std::string obj = file("params.json", "{\n  \"after\": 3,\n  \"max\": 10\n}\n");
  const std::string notJson = file("bad.json", "after=3");
  const std::string missing = dir_ / "missing.json";
  const std::string def = defaultEndpoint();
  struct Case {
    const char* what;
    Args args;
    std::string_view err;  // empty: sent
    std::string pipe;      // when sent
    std::string request;
  } cases[] = {
      {"method only", {"status"}, "", def, R"({"id":1,"method":"status","params":null})"},
      {"socket first",
       {"--socket", "\\\\.\\pipe\\x", "hello"},
       "",
       "\\\\.\\pipe\\x",
       R"({"id":1,"method":"hello","params":null})"},
      {"socket last",
       {"hello", "--socket", "\\\\.\\pipe\\x"},
       "",
       "\\\\.\\pipe\\x",
       R"({"id":1,"method":"hello","params":null})"},
      {"one hyphen",
       {"-socket", "p", "hello"},
       "",
       "p",
       R"({"id":1,"method":"hello","params":null})"},
      {"params compacted, extra ignored",
       {"logs", "{ \"after\" : 1 }", "extra"},
       "",
       def,
       R"({"id":1,"method":"logs","params":{"after":1}})"},
      {"params from a file",
       {"logs", "@" + obj},
       "",
       def,
       R"({"id":1,"method":"logs","params":{"after":3,"max":10}})"},
      {"method unchecked", {"Hello"}, "", def, R"({"id":1,"method":"Hello","params":null})"},
      {"no method", {}, "要写方法名，比如 ctl hello", "", ""},
      {"only a socket", {"--socket", "p"}, "要写方法名，比如 ctl hello", "", ""},
      {"empty params", {"stop", ""}, khtest::text::kParamsNotJson, "", ""},
      {"joined option is positional",
       {"--socket=p", "hello"},
       khtest::text::kParamsNotJson,
       "",
       ""},
      {"trailing socket is positional",
       {"hello", "--socket"},
       khtest::text::kParamsNotJson,
       "",
       ""},
      {"file not JSON", {"logs", "@" + notJson}, khtest::text::kParamsNotJson, "", ""},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.answer = "{\"id\":1,\"ok\":true}\n";
    Outcome o = runCtl(svc, c.args);
    svc.join();
    if (!c.err.empty()) {
      ASSERT_FALSE(o.st) << c.what;
      EXPECT_EQ(o.st.error().message(), c.err) << c.what;
      EXPECT_TRUE(svc.dialed.empty()) << c.what;
      EXPECT_EQ(o.out, "") << c.what;
      continue;
    }
    ASSERT_TRUE(o.st) << c.what << ": " << o.st.error().message();
    ASSERT_EQ(svc.dialed.size(), 1u) << c.what;
    EXPECT_EQ(svc.dialed[0], c.pipe) << c.what;
    ASSERT_EQ(svc.requests.size(), 1u) << c.what;
    EXPECT_EQ(svc.requests[0], c.request) << c.what;
  }
  // A missing file is the file system's error, before any connection.
  FakeService svc;
  Outcome o = runCtl(svc, {"logs", "@" + missing});
  ASSERT_FALSE(o.st);
  EXPECT_TRUE(o.st.error().is(ErrorKind::NotFound)) << o.st.error().message();
  EXPECT_TRUE(svc.dialed.empty());
}

TEST(Ctl, PrintsTheResponseIndentedWithTheServiceBytes) {
  FakeService svc;
  // Number text, member order and escapes as sent; spacing is the printer's.
  svc.answer =
      R"({"id":1,"ok":true,"result":{"z":1.50,"a":[1e3,-0],"s":"\u003c\u0026","e":{},"n":null}})"
      "\n";
  Outcome o = runCtl(svc, {"hello"});
  ASSERT_TRUE(o.st) << o.st.error().message();
  EXPECT_EQ(o.out,
            "{\n"
            "  \"id\": 1,\n"
            "  \"ok\": true,\n"
            "  \"result\": {\n"
            "    \"z\": 1.50,\n"
            "    \"a\": [\n"
            "      1e3,\n"
            "      -0\n"
            "    ],\n"
            "    \"s\": \"\\u003c\\u0026\",\n"
            "    \"e\": {},\n"
            "    \"n\": null\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(o.err, "");
}

TEST(Ctl, ErrorAnswerIsPrintedAndExitsOne) {
  FakeService svc;
  svc.answer =
      R"({"id":1,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法：nope"}})"
      "\n";
  Outcome o = runCtl(svc, {"nope"});
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().exitCode(), 1);
  EXPECT_EQ(o.st.error().message(), "helper 回了错误（1）");
  EXPECT_EQ(o.out,
            "{\n"
            "  \"id\": 1,\n"
            "  \"ok\": false,\n"
            "  \"error\": {\n"
            "    \"code\": \"unknown_method\",\n"
            "    \"message\": \"没有这个方法：nope\"\n"
            "  }\n"
            "}\n");
}

TEST(Ctl, NoUsableAnswer) {
  struct Case {
    const char* what;
    std::string answer;
    std::string err;  // the error's message starts with this
    ErrorKind kind;
  } cases[] = {
      {"closed without a word", "", std::string(kNoSlotText), ErrorKind::Eof},
      {"not JSON", "hello\n", "helper 回的不是 JSON：", ErrorKind::Generic},
      {"not an object", "[1]\n", "helper 回的不是 JSON：want object", ErrorKind::Generic},
      {"ok of the wrong type", "{\"ok\":\"yes\"}\n", "helper 回的不是 JSON：", ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.answer = c.answer;
    Outcome o = runCtl(svc, {"status"});
    ASSERT_FALSE(o.st) << c.what;
    EXPECT_EQ(o.st.error().message().rfind(c.err, 0), 0u)
        << c.what << ": " << o.st.error().message();
    if (c.kind != ErrorKind::Generic) {
      EXPECT_TRUE(o.st.error().is(c.kind)) << c.what;
    }
    EXPECT_FALSE(o.st.error().exitCode()) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
  }
}

TEST(Ctl, DialErrors) {
  struct Case {
    uint32_t code;
    std::string message;
  } cases[] = {
      {2, "服务没在跑：p"},          // no pipe of that name
      {5, "open p: access denied"},  // anything else as it is
  };
  for (const auto& c : cases) {
    Streams io{[](std::string_view) {}, [](std::string_view) {}};
    Dialer refuse = [&](std::string_view name,
                        std::chrono::milliseconds) -> Result<std::unique_ptr<Stream>> {
      return Error::system(c.code, "open " + std::string(name) + ": access denied");
    };
    Status st = cmdCtl({"--socket", "p", "hello"}, io, refuse);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().systemCode(), c.code);
  }
}

// A service with no free slot closes the connection at once: the request
// may not even get out.
TEST(Ctl, RequestThatCannotBeSentSaysTheServiceIsFull) {
  Streams io{[](std::string_view) {}, [](std::string_view) {}};
  Dialer gone = [](std::string_view, std::chrono::milliseconds) -> Result<std::unique_ptr<Stream>> {
    auto p = khtest::memPair();
    (void)p.server->close();
    return std::unique_ptr<Stream>(std::move(p.client));
  };
  Status st = cmdCtl({"hello"}, io, gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNoSlotText);
  EXPECT_TRUE(st.error().is(ErrorKind::Eof)) << st.error().message();
}

TEST(Ctl, LastLineWithoutLineFeedAndCarriageReturns) {
  for (std::string answer :
       {"{\"id\":1,\"ok\":true,\"result\":2}", "{\"id\":1,\"ok\":true,\"result\":2}\r\r\n"}) {
    FakeService svc;
    svc.answer = answer;
    Outcome o = runCtl(svc, {"status"});
    ASSERT_TRUE(o.st) << o.st.error().message();
    EXPECT_EQ(o.out, "{\n  \"id\": 1,\n  \"ok\": true,\n  \"result\": 2\n}\n");
  }
}

}  // namespace
}  // namespace kh
