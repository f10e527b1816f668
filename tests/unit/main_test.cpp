#include "cmd/main.h"

#include <gtest/gtest.h>

#include "texts.h"

namespace kh {
namespace {

struct Captured {
  std::string out, err;
  Streams io{[this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }};
};

TEST(Main, UsageIsTheGeneralPartThenThePlatforms) {
  const std::string u = usageText();
  EXPECT_EQ(u.substr(0, u.find('\n')), "kestrune-helper 1.0.0（协议 1）");
  EXPECT_TRUE(u.ends_with(platformUsage()));
  EXPECT_EQ(u.back(), '\n');
}

TEST(Main, Dispatch) {
  struct Case {
    Args argv;
    int status;
    bool usage;
    std::string out;
  } cases[] = {
      {{"kh"}, 2, true, ""},
      {{"kh", "help"}, 0, true, ""},
      {{"kh", "-h", "extra"}, 0, true, ""},
      {{"kh", "--version"}, 0, false, std::string(khtest::text::kVersionLine)},
      {{"kh", "Version"}, 2, true, ""},
      {{"kh", "--Version"}, 2, true, ""},
      {{"kh", ""}, 2, true, ""},
  };
  for (const auto& c : cases) {
    Captured cap;
    EXPECT_EQ(runMain(c.argv, cap.io), c.status) << c.argv.back();
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.usage ? usageText() : "");
  }
  // version takes no words: a stray one is refused as the option parser
  // refuses one, and no line is printed.
  Captured cap;
  EXPECT_EQ(runMain({"kh", "version", "x"}, cap.io), 1);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.err,
            "argument provided but not expected: \"x\"\nUsage of version:\n"
            "kestrune-helper: argument provided but not expected: \"x\"\n");
}

TEST(Main, ExitStatusComesFromTheErrorChain) {
  EXPECT_EQ(exitStatusOf(Error("plain")), 1);
  EXPECT_EQ(exitStatusOf(ctlExit(3)), 3);
  EXPECT_EQ(ctlExit(3).message(), "helper 回了错误（3）");
  Error wrapped = ctlExit(3).wrap("修复失败：").wrap("外层：");
  EXPECT_EQ(exitStatusOf(wrapped), 3);
  EXPECT_EQ(wrapped.message(), "外层：修复失败：helper 回了错误（3）");
}

}  // namespace
}  // namespace kh

namespace kh {
namespace {

TEST(Main, CommandErrorsBecomeOneLineAndAStatus) {
  struct Case {
    Status result;
    int status;
    std::string err;
  } cases[] = {
      {Status(), 0, ""},
      {Status(Error("坏了")), 1, "kestrune-helper: 坏了\n"},
      {Status(ctlExit(3).wrap("外层：")), 3, "kestrune-helper: 外层：helper 回了错误（3）\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    Args seen;
    auto platform = [&](std::string_view word, const Args& args, Streams&) {
      seen = args;
      return word == "repair" ? PlatformOutcome{true, c.result} : PlatformOutcome{};
    };
    EXPECT_EQ(runMain({"kh", "repair", "--x", "y"}, cap.io, platform), c.status);
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(seen, (Args{"--x", "y"}));
  }
}

}  // namespace
}  // namespace kh
