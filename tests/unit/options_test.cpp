#include "base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kh {
namespace {

using Args = std::vector<std::string>;

// One option of each kind; what the set prints is collected in out.
struct Harness {
  Harness() : set("sysproxy set", [this](std::string_view s) { out += s; }) {
    set.addString("mode", "global", "proxy `mode`")
        .addBool("v", false, "verbose")
        .addInt("port", 80, "port number")
        .addList("bypass", {}, "host to bypass (repeatable)");
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  OptionSet set;
  std::string out;
};

TEST(Options, DefaultsBeforeAnyArgument) {
  Harness h;
  OptionSet& set = h.set;
  auto rest = set.parse({});
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(set.getString("mode"), "global");
  EXPECT_FALSE(set.getBool("v"));
  EXPECT_EQ(set.getInt("port"), 80);
  EXPECT_TRUE(set.getList("bypass").empty());
  for (const char* name : {"mode", "v", "port", "bypass"}) EXPECT_FALSE(set.isSet(name)) << name;
  EXPECT_EQ(h.out, "");
}

struct SyntaxCase {
  Args args;
  Args rest;
  std::string mode = "global";
  bool v = false;
  int64_t port = 80;
  Args bypass = {};
};

TEST(Options, Syntax) {
  const std::vector<SyntaxCase> cases = {
      {{"-port", "81"}, {}, "global", false, 81},
      {{"--port", "81"}, {}, "global", false, 81},
      {{"-port=0x10"}, {}, "global", false, 16},
      {{"--port=-5"}, {}, "global", false, -5},
      {{"-port", "-5"}, {}, "global", false, -5},  // a value may look like an option
      {{"-port", "1", "-port", "2"}, {}, "global", false, 2},
      {{"-mode", "pac", "x"}, {"x"}, "pac"},
      {{"-mode="}, {}, ""},
      {{"-mode", ""}, {}, ""},
      {{"-mode=a=b"}, {}, "a=b"},
      {{"-v"}, {}, "global", true},
      {{"--v", "false"}, {"false"}, "global", true},  // a switch never takes the next argument
      {{"-v=false"}, {}, "global", false},
      {{"-v=T", "-v=0"}, {}, "global", false},
      {{"-bypass", "a", "--bypass=b", "-bypass="}, {}, "global", false, 80, {"a", "b", ""}},
      // Parsing stops at the first non-option.
      {{"on", "-v"}, {"on", "-v"}},
      {{"-", "-v"}, {"-", "-v"}},
      {{"-v", "--", "-port", "1"}, {"-port", "1"}, "global", true},
      {{"--", "--"}, {"--"}},
      {{"-v", "-port", "9", "list", "-x"}, {"list", "-x"}, "global", true, 9},
  };
  for (const auto& c : cases) {
    Harness fresh;
    OptionSet& set = fresh.set;
    auto rest = set.parse(c.args);
    const std::string label = testing::PrintToString(c.args);
    ASSERT_TRUE(rest.has_value()) << label << ": " << rest.error().message();
    EXPECT_EQ(*rest, c.rest) << label;
    EXPECT_EQ(set.getString("mode"), c.mode) << label;
    EXPECT_EQ(set.getBool("v"), c.v) << label;
    EXPECT_EQ(set.getInt("port"), c.port) << label;
    EXPECT_EQ(set.getList("bypass"), c.bypass) << label;
    EXPECT_EQ(fresh.out, "") << label;
  }
}

TEST(Options, IsSetTracksExplicitOccurrences) {
  Harness h;
  OptionSet& set = h.set;
  auto rest = set.parse({"-port=80", "-v=false"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(set.isSet("port"));  // even when equal to the default
  EXPECT_TRUE(set.isSet("v"));
  EXPECT_FALSE(set.isSet("mode"));
  EXPECT_FALSE(set.isSet("nope"));
}

TEST(Options, ErrorsPrintMessageThenUsage) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-v", "-Port", "1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--mode"}, "flag needs an argument: -mode"},
      {{"-bypass"}, "flag needs an argument: -bypass"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "1\n"}, "invalid value \"1\\n\" for flag -port: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
  };
  for (const auto& [args, message] : cases) {
    Harness fresh;
    auto rest = fresh.set.parse(args);
    const std::string label = testing::PrintToString(args);
    ASSERT_FALSE(rest.has_value()) << label;
    EXPECT_EQ(rest.error().message(), message) << label;
    EXPECT_FALSE(isHelpRequested(rest.error())) << label;
    EXPECT_EQ(fresh.out, message + "\n" + fresh.set.usage()) << label;
  }
}

// A command of options only: the first word after them is refused with the
// usage, whatever follows it (later options are not taken either); "--"
// ends the options but a word after it is still a leftover.
TEST(Options, ParseAllRefusesLeftoverWords) {
  struct Case {
    Args args;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{"-port", "1", "-v"}, ""},
      {{"--"}, ""},
      {{"-port", "1", "--"}, ""},
      {{"oops"}, "argument provided but not expected: \"oops\""},
      {{"-port", "7890", "oops", "-mode", "pac"}, "argument provided but not expected: \"oops\""},
      {{"-v", "false"}, "argument provided but not expected: \"false\""},
      {{"--", "-port", "1"}, "argument provided but not expected: \"-port\""},
      {{"-port", "1", ""}, "argument provided but not expected: \"\""},
      {{"-"}, "argument provided but not expected: \"-\""},
      {{"a b\n"}, "argument provided but not expected: \"a b\\n\""},
      // An unknown option before the word is reported as before.
      {{"-x", "oops"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    Harness fresh;
    Status st = fresh.set.parseAll(c.args);
    const std::string label = testing::PrintToString(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << label;
      EXPECT_EQ(fresh.out, "") << label;
      continue;
    }
    ASSERT_FALSE(st) << label;
    EXPECT_EQ(st.error().message(), c.message) << label;
    EXPECT_EQ(fresh.out, c.message + "\n" + fresh.set.usage()) << label;
  }
  // Nothing after the leftover is taken.
  Harness h;
  EXPECT_FALSE(h.set.parseAll({"-port", "7890", "oops", "-mode", "pac", "-v"}));
  EXPECT_EQ(h.set.getString("mode"), "global");
  EXPECT_FALSE(h.set.getBool("v"));
}

TEST(Options, HelpWhenNotDefined) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-v", "--h=1", "x"}}) {
    Harness fresh;
    auto rest = fresh.set.parse(args);
    const std::string label = testing::PrintToString(args);
    ASSERT_FALSE(rest.has_value()) << label;
    EXPECT_TRUE(isHelpRequested(rest.error())) << label;
    EXPECT_EQ(rest.error().message(), "flag: help requested");
    EXPECT_EQ(fresh.out, fresh.set.usage()) << label;
  }
}

TEST(Options, HelpNameDefinedIsAnOrdinaryOption) {
  OptionSet set("x");
  set.addBool("h", false, "host mode").addString("help", "", "topic");
  auto rest = set.parse({"-h", "--help", "net"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(set.getBool("h"));
  EXPECT_EQ(set.getString("help"), "net");
}

TEST(Options, AccessorsOfWrongKindReadZero) {
  OptionSet set("x");
  set.addInt("n", 7, "").addString("s", "str", "");
  EXPECT_EQ(set.getInt("s"), 0);
  EXPECT_EQ(set.getString("n"), "");
  EXPECT_FALSE(set.getBool("missing"));
  EXPECT_TRUE(set.getList("n").empty());
  EXPECT_TRUE(set.isDefined("n"));
  EXPECT_FALSE(set.isDefined("missing"));
}

TEST(Options, ListAppendsToItsDefault) {
  OptionSet set("x");
  set.addList("dns", {"1.1.1.1"}, "server");
  auto rest = set.parse({"-dns", "8.8.8.8", "-dns", "9.9.9.9"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(set.getList("dns"), (Args{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
}

TEST(Options, ErrorWithoutOutputStillReturnsMessage) {
  OptionSet set("quiet");
  auto rest = set.parse({"-nope"});
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().message(), "flag provided but not defined: -nope");
}

TEST(Options, UsageLayout) {
  OptionSet set("sysproxy set");
  set.addInt("port", 80, "port number")
      .addInt("retries", 0, "retry count")
      .addBool("v", false, "verbose")
      .addBool("x", true, "extra")
      .addBool("dry-run", false, "print only")
      .addString("mode", "", "proxy mode")
      .addString("name", "a \"b\"\tc", "display name")
      .addString("listen", "127.0.0.1:0", "listen on `addr`\nsecond line")
      .addList("bypass", {"a", "b"}, "bypass hosts")
      .addList("dns", {}, "dns server")
      .addInt("Z", -1, "upper case sorts first")
      .addString("s", "x", "one-letter non-switch");
  EXPECT_EQ(set.usage(),
            "Usage of sysproxy set:\n"
            "  -Z int\n    \tupper case sorts first (default -1)\n"
            "  -bypass value\n    \tbypass hosts (default [a b])\n"
            "  -dns value\n    \tdns server\n"
            "  -dry-run\n    \tprint only\n"
            "  -listen addr\n    \tlisten on addr\n    \tsecond line (default \"127.0.0.1:0\")\n"
            "  -mode string\n    \tproxy mode\n"
            "  -name string\n    \tdisplay name (default \"a \\\"b\\\"\\tc\")\n"
            "  -port int\n    \tport number (default 80)\n"
            "  -retries int\n    \tretry count\n"
            "  -s string\n    \tone-letter non-switch (default \"x\")\n"
            "  -v\tverbose\n"
            "  -x\textra (default true)\n");
}

struct IntCase {
  std::string in;
  int64_t value;  // when error is empty
  std::string error;
};

TEST(Options, ParseGoInt) {
  const std::vector<IntCase> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+7", 7, ""},
      {"42", 42, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B1", 1, ""},
      {"0x1F", 31, ""},
      {"0XfF", 255, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"-0b_1_0", -2, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"0x7fffffffffffffff", INT64_MAX, ""},
      {"-0x8000000000000000", INT64_MIN, ""},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"--1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"1a", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0x1p3", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {"\xEF\xBC\x91", 0, "parse error"},  // fullwidth digit one
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
      // Overflow is seen before the bad character at the end.
      {"99999999999999999999x", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseGoInt(c.in);
    const std::string label = testing::PrintToString(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message();
      EXPECT_EQ(*r, c.value) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error) << label;
    }
  }
}

TEST(Options, ParseGoBool) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_EQ(parseGoBool(s).value_or(false), true) << s;
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(parseGoBool(s).value_or(true), false) << s;
  for (const char* s : {"", "yes", "on", "tRUE", "2", " true"}) {
    auto r = parseGoBool(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

}  // namespace
}  // namespace kh
