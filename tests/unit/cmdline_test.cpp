#include "base/cmdline.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include "base/utf.h"
#endif

namespace kh {
namespace {

struct QuoteCase {
  std::string arg, want;
};

const QuoteCase kQuoteCases[] = {
    {"", "\"\""},
    {"plain", "plain"},
    {"a b", "\"a b\""},
    {"tab\there", "\"tab\there\""},
    {"a\"b", "a\\\"b"},
    {"\"", "\\\""},
    {"C:\\dir\\", "C:\\dir\\"},                            // no blank: backslashes stay as they are
    {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing ones doubled before the quote
    {"a\\\\\"b", "a\\\\\\\\\\\"b"},                        // two backslashes and a quote
    {"a\\b c", "\"a\\b c\""},                              // inner backslash, not before a quote
    {"name=sing-tun (C:\\Program Files\\K\\sing-box.exe)",
     "\"name=sing-tun (C:\\Program Files\\K\\sing-box.exe)\""},
    {"中文 路径", "\"中文 路径\""},
    {"x\ny", "x\ny"},  // only blanks and tabs separate arguments
};

TEST(CmdLine, QuoteArgTable) {
  for (const auto& c : kQuoteCases) EXPECT_EQ(quoteArg(c.arg), c.want) << c.arg;
}

TEST(CmdLine, QuoteCmdJoinsWithSingleBlanks) {
  EXPECT_EQ(quoteCmd("C:\\Program Files\\Kestrune\\kestrune-helper.exe", {"run"}),
            "\"C:\\Program Files\\Kestrune\\kestrune-helper.exe\" run");
  EXPECT_EQ(quoteCmd("x.exe", {}), "x.exe");
  EXPECT_EQ(quoteCmd("x.exe", {"", "a b", ""}), "x.exe \"\" \"a b\" \"\"");
}

TEST(CmdLine, ChildEnvironmentTable) {
  using V = std::vector<std::string>;
  struct Case {
    V env;
    std::string root;
    V want;
  } cases[] = {
      {{}, "C:\\Windows", {"SYSTEMROOT=C:\\Windows"}},
      {{}, "", {}},
      {{"PATH=/usr/bin:/bin", "HOME=C:\\w", "TMPDIR=C:\\w"},
       "C:\\Windows",
       {"PATH=/usr/bin:/bin", "HOME=C:\\w", "TMPDIR=C:\\w", "SYSTEMROOT=C:\\Windows"}},
      // The last of names equal without regard to case wins, in its place.
      {{"A=1", "B=2", "a=3"}, "", {"B=2", "a=3"}},
      {{"Ä=1", "ä=2", "X="}, "", {"ä=2", "X="}},
      // An entry of the list counts in any case; nothing is added then.
      {{"SystemRoot=D:\\Win", "x=1"}, "C:\\Windows", {"SystemRoot=D:\\Win", "x=1"}},
      // Drive-current-directory entries keep their leading "=".
      {{"=C:=C:\\x", "=D:=D:\\"}, "", {"=C:=C:\\x", "=D:=D:\\"}},
      {{"A=b=c"}, "", {"A=b=c"}},
  };
  for (const auto& c : cases) {
    auto got = childEnvironment(c.env, c.root);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CmdLine, ChildEnvironmentRefusesBrokenEntries) {
  for (const std::string& bad :
       {std::string("NOEQUALS"), std::string("="), std::string(""), std::string("A=x\0y", 5)}) {
    auto got = childEnvironment({"OK=1", bad}, "C:\\Windows");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message().rfind("环境变量不对：", 0), 0u);
  }
}

// Arguments as Windows splits them; also the inverse of quoteArg.
TEST(CmdLine, SplitArgsTable) {
  const struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {" a  b\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"a \"\" b\"", {"a \" b"}},
      {"a\\\\\"b\"", {"a\\b"}},    // 2n backslashes before a quote: n, quote opens
      {"a\\\\\\\"b", {"a\\\"b"}},  // 2n+1: n and a literal quote
      {"C:\\dir\\ x", {"C:\\dir\\", "x"}},
      {"\"unclosed", {"unclosed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArgs(c.line), c.want) << c.line;
  for (const auto& q : kQuoteCases)
    EXPECT_EQ(splitArgs(quoteArg(q.arg)), std::vector<std::string>{q.arg}) << q.arg;
}

#ifdef _WIN32
// The system's own parser must give back exactly what was quoted.
TEST(CmdLine, RoundTripThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "",        "a",          "a b",         " ",
      "\t",      "\"",         "\"\"",        "a\"b c",
      "\\",      "\\\\",       "a\\",         "a b\\",
      "a b\\\\", "\\\"",       "a\\\\\"b",    "C:\\Program Files\\",
      "x y\"",   "\"quoted\"", "中文 路径\\", "name=sing-tun (C:\\a b\\sing-box.exe)",
      "end\\"};
  const std::string line = quoteCmd("C:\\prog dir\\p.exe", args);
  const std::u16string wide = utf8ToUtf16(line);
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << line;
  EXPECT_EQ(utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[0])), "C:\\prog dir\\p.exe");
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i + 1])), args[i])
        << "argument " << i << " in " << line;
  LocalFree(argv);
  // And ours reads the arguments back as the system does.
  EXPECT_EQ(splitArgs(std::string_view(line).substr(quoteArg("C:\\prog dir\\p.exe").size())), args);
}
#endif

}  // namespace
}  // namespace kh
