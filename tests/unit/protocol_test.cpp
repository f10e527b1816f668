#include "wire/protocol.h"

#include <gtest/gtest.h>

#include "mem_stream.h"

namespace kh {
namespace {

using khtest::MemStream;

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t lf; (lf = s.find('\n', start)) != std::string::npos; start = lf + 1)
    out.push_back(s.substr(start, lf - start));
  EXPECT_EQ(start, s.size()) << "output must end in a line feed";
  return out;
}

Methods testMethods() {
  Methods m;
  m.status = [](const Peer&, std::string_view) { return Reply::ok(R"({"state":"idle"})"); };
  m.hello = [](const Peer& p, std::string_view params) {
    json::Writer w;
    w.beginObject().key("peer");
    p.writeJSON(w);
    w.key("params").raw(params.empty() ? "null" : params).endObject();
    return Reply::ok(w);
  };
  m.uninstall = uninstallUnsupported;
  return m;
}

struct Served {
  std::vector<std::string> lines;
  int identified = 0;
  bool closed = false;
};

Served serve(std::deque<std::string> input, bool allowed = true) {
  MemStream s(std::move(input));
  Served r;
  Identify id = [&] {
    ++r.identified;
    return Access{Peer{1001, 42, "S-1-5-21-1-2-3-1001"}, allowed};
  };
  serveLines(s, id, testMethods(), std::chrono::minutes(30));
  r.lines = splitLines(s.out);
  r.closed = s.closed;
  return r;
}

TEST(Protocol, AnswersEachLineInOrder) {
  struct Case {
    std::string name;
    std::deque<std::string> input;
    std::vector<std::string> want;
  } cases[] = {
      {"no id is null",
       {"{\"method\":\"status\"}\n"},
       {R"({"id":null,"ok":true,"result":{"state":"idle"}})"}},
      {"ids of every type echoed compactly",
       {"{\"id\":\"a<b\",\"method\":\"status\"}\n", "{\"id\":1.50,\"method\":\"status\"}\n",
        "{\"id\":1e3,\"method\":\"status\"}\n",
        "{\"id\": { \"x\" : [1, 2] },\"method\":\"status\"}\n",
        "{\"id\":[true,null],\"method\":\"status\"}\n"},
       {R"({"id":"a\u003cb","ok":true,"result":{"state":"idle"}})",
        R"({"id":1.50,"ok":true,"result":{"state":"idle"}})",
        R"({"id":1e3,"ok":true,"result":{"state":"idle"}})",
        R"({"id":{"x":[1,2]},"ok":true,"result":{"state":"idle"}})",
        R"({"id":[true,null],"ok":true,"result":{"state":"idle"}})"}},
      {"blank lines skipped, CR and LF runs stripped",
       {"\n", "   \t\r\n", "{\"id\":1,\"method\":\"status\"}\r\n",
        "{\"id\":2,\"method\":\"status\"}\r\r\n"},
       {R"({"id":1,"ok":true,"result":{"state":"idle"}})",
        R"({"id":2,"ok":true,"result":{"state":"idle"}})"}},
      {"last line without line feed",
       {"{\"id\":7,\"method\":\"status\"}"},
       {R"({"id":7,"ok":true,"result":{"state":"idle"}})"}},
      {"a line in many pieces",
       {"{\"id\":", "3,\"meth", "od\":\"sta", "tus\"}\n"},
       {R"({"id":3,"ok":true,"result":{"state":"idle"}})"}},
      {"method names are case-sensitive",
       {"{\"id\":1,\"method\":\"Hello\"}\n"},
       {R"({"id":1,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法：Hello"}})"}},
      {"no method",
       {"{\"id\":1}\n"},
       {R"({"id":1,"ok":false,"error":{"code":"unknown_method","message":"没有这个方法："}})"}},
      {"uninstall unsupported",
       {"{\"id\":1,\"method\":\"uninstall\"}\n"},
       {R"({"id":1,"ok":false,"error":{"code":"unsupported","message":"这个系统上用安装包 / 控制面板卸载"}})"}},
      {"other members ignored, params passed raw",
       {"{\"x\":1,\"method\":\"hello\",\"params\":{\"a\": 1.0},\"id\":9}\n"},
       {R"({"id":9,"ok":true,"result":{"peer":{"uid":1001,"pid":42,"sid":"S-1-5-21-1-2-3-1001"},"params":{"a":1.0}}})"}},
  };
  for (const auto& c : cases) {
    Served r = serve(c.input);
    EXPECT_EQ(r.lines, c.want) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
  }
}

TEST(Protocol, BadLinesAreAnsweredAndTheConnectionLives) {
  std::deque<std::string> input = {
      "not json\n",
      "{\"method\":5}\n",
      "[1,2]\n",
      "{\"id\":1,\"method\":\"status\"\n",
      "{\"id\":\"\xff\",\"method\":\"status\"}\n",
      std::string(2000, '[') + "\n",
      "{\"id\":2,\"method\":\"status\"}\n",
  };
  Served r = serve(input);
  ASSERT_EQ(r.lines.size(), 7u);
  for (size_t i : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(
        r.lines[i].rfind(
            R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"不是 JSON：)", 0),
        0u)
        << r.lines[i];
  }
  // Invalid UTF-8 in a string decodes; the echo is valid JSON.
  EXPECT_EQ(r.lines[4], R"({"id":"\ufffd","ok":true,"result":{"state":"idle"}})");
  EXPECT_EQ(r.lines[6], R"({"id":2,"ok":true,"result":{"state":"idle"}})");
}

TEST(Protocol, ForbiddenAfterBadRequestThenClosed) {
  Served r = serve({"garbage\n", "\n", "{\"id\":5,\"method\":\"status\"}\n",
                    "{\"id\":6,\"method\":\"status\"}\n"},
                   false);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].rfind(R"({"id":null,"ok":false,"error":{"code":"bad_request")", 0), 0u);
  EXPECT_EQ(
      r.lines[1],
      R"({"id":5,"ok":false,"error":{"code":"forbidden","message":"这个用户（S-1-5-21-1-2-3-1001）不能用 Kestrune 的后台服务"}})");
  EXPECT_EQ(r.identified, 1);
}

// A caller refused before it was read gets one answer for its first line,
// whatever it is, and nothing more is read.
TEST(Protocol, RefusedCallerIsAnsweredOnceWhateverItSends) {
  const std::string forbidden =
      R"("ok":false,"error":{"code":"forbidden","message":"这个用户（S-1-5-21-1-2-3-1001）不能用 Kestrune 的后台服务"}})";
  const std::string next = "{\"id\":9,\"method\":\"status\"}\n";
  struct Case {
    std::string name;
    std::deque<std::string> input;
    std::vector<std::string> want;  // a trailing '*' matches any rest
  } cases[] = {
      {"request", {"{\"id\":5,\"method\":\"status\"}\n", next}, {R"({"id":5,)" + forbidden}},
      {"not JSON",
       {"garbage\n", next},
       {R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"不是 JSON：*)"}},
      {"blank", {"\n", next}, {R"({"id":null,)" + forbidden}},
      {"blanks only", {" \t\r\n", next}, {R"({"id":null,)" + forbidden}},
      {"nothing", {}, {}},
      {"half a line", {"{\"id\":"}, {R"({"id":null,"ok":false,"error":{"code":"bad_request",*)"}},
  };
  for (const auto& c : cases) {
    MemStream s(c.input);
    int identified = 0;
    Identify id = [&] {
      ++identified;
      return Access{Peer{0, 1, "S-1-5-18"}, true};
    };
    LineRules rules{std::chrono::seconds(5), nullptr, Peer{1001, 42, "S-1-5-21-1-2-3-1001"}};
    serveLines(s, id, testMethods(), rules);
    const std::vector<std::string> got = splitLines(s.out);
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << s.out;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& w = c.want[i];
      if (w.ends_with('*'))
        EXPECT_EQ(got[i].rfind(w.substr(0, w.size() - 1), 0), 0u) << c.name << ": " << got[i];
      else
        EXPECT_EQ(got[i], w) << c.name;
    }
    EXPECT_EQ(identified, 0) << c.name;
    EXPECT_TRUE(s.closed) << c.name;
    EXPECT_EQ(s.readDeadlines, 1) << c.name;
  }
}

// What the readers of a budget hold: the line being read and the last one
// returned, until the next read or the reader's end; a line the budget
// has no room for is too long and holds nothing.
TEST(Protocol, ReadersShareOneLineBudget) {
  LineBudget budget(1 << 20);
  const std::string part(300 << 10, 'a');  // grows to 512 KiB
  MemStream s1({part}), s2({part}), s3({"x\n"}), s4({"y\n", "z\n"});
  auto r1 = std::make_unique<LineReader>(s1, 65536, &budget);
  auto r2 = std::make_unique<LineReader>(s2, 65536, &budget);
  ASSERT_TRUE(r1->readLine());  // the last line at the end of the stream
  ASSERT_TRUE(r2->readLine());
  EXPECT_EQ(budget.used(), size_t{1} << 20);
  {
    LineReader r3(s3, 65536, &budget);
    auto full = r3.readLine();
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(ErrorKind::LineTooLong));
    EXPECT_EQ(budget.used(), size_t{1} << 20);
  }
  // A reader that reads on has given back its last line.
  EXPECT_FALSE(r1->readLine());
  EXPECT_EQ(budget.used(), size_t{512} << 10);
  {
    LineReader r4(s4, 65536, &budget);
    EXPECT_EQ(r4.readLine().value_or("?"), "y");
    EXPECT_EQ(r4.readLine().value_or("?"), "z");
    EXPECT_EQ(budget.used(), (size_t{512} << 10) + 2);
  }
  r2.reset();
  EXPECT_EQ(budget.used(), 0u);
  // Up to the limit exactly, and not a byte more.
  EXPECT_TRUE(budget.take(1 << 20));
  EXPECT_FALSE(budget.take(1));
  budget.give(1 << 20);
  EXPECT_FALSE(budget.take((size_t{1} << 20) + 1));
  EXPECT_EQ(budget.used(), 0u);
}

TEST(Protocol, IdentifiesOncePerConnectionAndOnlyWhenARequestArrives) {
  EXPECT_EQ(serve({"\n", "junk\n"}).identified, 0);
  EXPECT_EQ(serve({"{\"method\":\"status\"}\n", "{\"method\":\"status\"}\n"}).identified, 1);
}

TEST(Protocol, LineLengthLimitCountsTheLineFeed) {
  const std::string tail = "\"}\n";
  const std::string head = "{\"method\":\"status\",\"pad\":\"";
  std::string exact = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxLine);
  Served ok = serve({exact, "{\"id\":1,\"method\":\"status\"}\n"});
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0], R"({"id":null,"ok":true,"result":{"state":"idle"}})");

  std::string over = head + std::string(kMaxLine - head.size() - tail.size() + 1, 'x') + tail;
  Served r = serve({over, "{\"id\":1,\"method\":\"status\"}\n"});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(
      r.lines[0],
      R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"一行超过 16777216 字节"}})");
}

TEST(Protocol, ReadLineStopsReadingAtTheLimit) {
  MemStream s({std::string(100, 'a'), std::string(100, 'b') + "\n", "more\n"});
  LineReader r(s, 16);
  auto line = r.readLine(150);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(ErrorKind::LineTooLong));
  EXPECT_EQ(line.error().message(), "line too long");
  // At most one buffer past the limit, and never the next line.
  EXPECT_LE(s.bytesRead, 150u + 16u);
}

TEST(Protocol, ReadLineAtEndOfStream) {
  struct Case {
    std::deque<std::string> input;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{"  \r\n\t"}, {"  "}},
      {{"a\n", "  b  "}, {"a", "  b  "}},
      {{"a\r\r\n\r\n"}, {"a", ""}},
  };
  for (const auto& c : cases) {
    MemStream s(c.input);
    LineReader r(s);
    std::vector<std::string> got;
    for (;;) {
      auto l = r.readLine();
      if (!l) {
        EXPECT_TRUE(l.error().is(ErrorKind::Eof));
        break;
      }
      got.push_back(*l);
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(Protocol, FailedWriteEndsTheConnection) {
  MemStream s({"{\"method\":\"status\"}\n", "{\"method\":\"status\"}\n"});
  s.failWrites = true;
  int identified = 0;
  serveLines(
      s,
      [&] {
        ++identified;
        return Access{Peer{0, 1, ""}, true};
      },
      testMethods(), std::chrono::seconds(1));
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.readDeadlines, 1);
}

TEST(Protocol, UnencodableResultBecomesInternal) {
  std::string line = encodeResponse("7", Reply::ok("{broken"));
  EXPECT_EQ(line.rfind(R"({"id":7,"ok":false,"error":{"code":"internal","message":"回不了：)", 0),
            0u)
      << line;
  EXPECT_TRUE(json::validate(line));
}

// A writer's value is embedded as it stands; an unfinished one is an
// internal error rather than a truncated result.
TEST(Protocol, WriterResultsEmbedAsWritten) {
  json::Writer w;
  w.beginObject().key("s").string("<a>").key("n").integer(3).endObject();
  EXPECT_EQ(encodeResponse("{ \"k\" : 1 }", Reply::ok(w)),
            R"({"id":{"k":1},"ok":true,"result":{"s":"\u003ca\u003e","n":3}})");
  json::Writer open;
  open.beginObject().key("s");
  const std::string line = encodeResponse("2", Reply::ok(open));
  EXPECT_EQ(line.rfind(R"({"id":2,"ok":false,"error":{"code":"internal","message":"回不了：)", 0),
            0u)
      << line;
}

TEST(Protocol, ErrorRepliesCarryLinesOnlyWhenPresent) {
  apiError e = newErr(code::kStartFailed, "sing-box 起来就退出了（code 1）");
  EXPECT_EQ(
      encodeResponse("1", Reply::fail(e)),
      R"({"id":1,"ok":false,"error":{"code":"start_failed","message":"sing-box 起来就退出了（code 1）"}})");
  e.lines = {"a", "b"};
  EXPECT_EQ(
      encodeResponse("1", Reply::fail(e)),
      R"({"id":1,"ok":false,"error":{"code":"start_failed","message":"sing-box 起来就退出了（code 1）","lines":["a","b"]}})");
  Error wrapped = e.toError().wrap("启动：");
  ASSERT_NE(findApiError(wrapped), nullptr);
  EXPECT_EQ(findApiError(wrapped)->code, "start_failed");
  EXPECT_EQ(e.toError().message(), "start_failed: sing-box 起来就退出了（code 1）");
}

TEST(Protocol, DecodeParams) {
  struct Params {
    int64_t graceMs = 3000;
    std::string name = "x";
  };
  auto fill = [](Params& p) {
    return [&p](const json::Value& v) {
      return json::Fields(v, "").get("grace_ms", p.graceMs).get("name", p.name).status();
    };
  };
  struct Case {
    std::string raw;
    bool ok;
    int64_t grace;
  } cases[] = {
      {"", true, 3000},
      {"  null ", true, 3000},
      {"{}", true, 3000},
      {R"({"grace_ms":5,"other":[1]})", true, 5},
      {R"({"grace_ms":null})", true, 3000},
      {R"({"grace_ms":"5"})", false, 3000},
      {"[1]", false, 3000},
      {"{", false, 3000},
      {R"({"grace_ms":1.5})", false, 3000},
  };
  for (const auto& c : cases) {
    Params p;
    auto err = decodeParams(c.raw, fill(p));
    EXPECT_EQ(!err.has_value(), c.ok) << c.raw;
    if (err) {
      EXPECT_EQ(err->code, "bad_request");
      EXPECT_EQ(err->message.rfind("params 不对：", 0), 0u) << err->message;
    }
    if (c.ok) {
      EXPECT_EQ(p.graceMs, c.grace) << c.raw;
    }
  }
}

}  // namespace
}  // namespace kh
