#include "policy/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kh {
namespace {

// "<accepted>", or the rejection as "field | reason", or "<other> message"
// for an error that is not a rejection.
template <class R>
std::string outcome(const R& r) {
  if (r) return "<accepted>";
  if (const Rejection* rej = findRejection(r.error())) {
    EXPECT_EQ(r.error().message(), rej->field + " " + rej->reason);
    return rej->field + " | " + rej->reason;
  }
  return "<other> " + r.error().message();
}

std::string rejected(std::string_view field, std::string_view reason) {
  return std::string(field) + " | " + std::string(reason);
}

std::string duplicateReason(std::string_view earlier) {
  return "跟 " + std::string(earlier) +
         " 重复了（sing-box 读键名不分大小写，重复的键会合并成跟这里查的不一样的配置）";
}

constexpr std::string_view kTrailing = "后面还有别的内容（只能是一个 JSON 对象）";
constexpr std::string_view kNotObject = "必须是 JSON 对象";
constexpr std::string_view kTooDeep = "嵌套太深（最多 1000 层）";

TEST(PolicyDecode, WholeTextMustBeOneObject) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{}", "<accepted>"},
      {" \t{}\r\n \n", "<accepted>"},
      {"{} {}", rejected("config", kTrailing)},
      {"{}x", rejected("config", kTrailing)},
      {"{},", rejected("config", kTrailing)},
      {"{}}", rejected("config", kTrailing)},
      {"[1] [2]", rejected("config", kTrailing)},  // trailing content before the type
      {"[]", rejected("config", kNotObject)},
      {"\"s\"", rejected("config", kNotObject)},
      {"42", rejected("config", kNotObject)},
      {"null", rejected("config", kNotObject)},
      {"true", rejected("config", kNotObject)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decodeConfigTree(c.text)), c.want) << c.text;
}

TEST(PolicyDecode, SyntaxErrorsCarryTheTokenizerText) {
  const std::string_view cases[] = {
      "",
      "   ",
      "{",
      "{\"a\"",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":\"\x01\"}",
      "{\"a\":tru}",
      "]",
      "{\"a\":[1}",
      "{\"a\":\"\\x\"}",
      "{a:1}",
  };
  for (std::string_view text : cases) {
    json::Tokenizer tok(text);
    Error tokErr("none");
    for (;;) {
      Result<json::Token> t = tok.next();
      if (!t) {
        tokErr = t.error();
        break;
      }
      ASSERT_NE(t->kind, json::TokenKind::End) << text;
    }
    EXPECT_EQ(outcome(decodeConfigTree(text)),
              rejected("config", "不是合法的 JSON：" + tokErr.message()))
        << text;
  }
}

TEST(PolicyDecode, DuplicateKeysAreRejectedAtTheSecondKey) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"log":{"level":"info","Level":"debug"}})",
       rejected("log.Level", duplicateReason("log.level"))},
      {R"({"inbounds":[{"tag":"a"},{"tag":"b","TAG":"c"}]})",
       rejected("inbounds[1].TAG", duplicateReason("inbounds[1].tag"))},
      {R"({"a":1,"a":2})", rejected("a", duplicateReason("a"))},
      {R"({"Inbounds":[],"inbounds":[]})", rejected("inbounds", duplicateReason("Inbounds"))},
      // U+212A KELVIN SIGN and U+017F LATIN SMALL LETTER LONG S.
      {"{\"key\":1,\"\u212Aey\":2}", rejected("\u212Aey", duplicateReason("key"))},
      {"{\"\u212Aey\":1,\"KEY\":2}", rejected("KEY", duplicateReason("\u212Aey"))},
      {"{\"services\":[],\"\u017Fervices\":[]}",
       rejected("\u017Fervices", duplicateReason("services"))},
      {"{\"\u00e9\":1,\"\u00c9\":2}", rejected("\u00c9", duplicateReason("\u00e9"))},
      // Escapes are resolved before keys are compared.
      {R"({"log":1,"\u004cOG":2})", rejected("LOG", duplicateReason("log"))},
      // Invalid UTF-8 decodes to U+FFFD, so two different bad bytes collide.
      {"{\"\xff\":1,\"\xfe\":2}", rejected("\uFFFD", duplicateReason("\uFFFD"))},
      // Nested paths use the keys as written; the top-level array has "[i]".
      {R"({"A":{"B":[0,{"c":1,"C":2}]}})", rejected("A.B[1].C", duplicateReason("A.B[1].c"))},
      {R"([{"x":1,"X":2}])", rejected("[0].X", duplicateReason("[0].x"))},
      // Checked before the value is read: a broken value after it is not seen.
      {R"({"a":1,"A":[)", rejected("A", duplicateReason("a"))},
      // Errors come in text order: inside the first value before the repeat.
      {R"({"a":{"b":1,"B":2},"A":1})", rejected("a.B", duplicateReason("a.b"))},
      {R"({"a":[1,],"A":1})", ""},
      // Per object: siblings and nested objects may reuse a key.
      {R"({"a":{"a":{"a":1}},"b":{"a":2},"c":[{"a":1},{"a":2}]})", "<accepted>"},
      // Many members: the indexed lookup finds a late repeat.
      {R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"K3":1})",
       rejected("K3", duplicateReason("k3"))},
      {R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"K9":1})",
       rejected("K9", duplicateReason("k9"))},
  };
  for (const auto& c : cases) {
    std::string got = outcome(decodeConfigTree(c.text));
    if (c.want.empty())
      EXPECT_TRUE(got.starts_with("config | 不是合法的 JSON：")) << c.text << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PolicyDecode, TreeKeepsNormalisedKeysAndNumberText) {
  Result<ConfigTree> t = decodeConfigTree(
      "{\"Inbounds\":[{\"TYPE\":\"Mixed\"}],\"big\":1e400,\"long\":12345678901234567890,"
      "\"z\":0.0,\"neg\":-0,\"e\":1E3,\"\u212Aelvin\":true,\"s\":\"a\\u00e9\\n\",\"n\":null,"
      "\"bad\":\"\xff\"}");
  ASSERT_TRUE(t) << t.error().message();
  const ConfigNode& root = t->root();
  ASSERT_TRUE(root.isObject());

  const ConfigNode* in = root.find("inbounds");
  ASSERT_TRUE(in && in->isArray());
  ASSERT_EQ(in->items().size(), 1u);
  const ConfigNode* type = in->items()[0].find("type");
  ASSERT_TRUE(type && type->isString());
  EXPECT_EQ(type->text(), "Mixed");  // values are not normalised
  EXPECT_EQ(root.find("Inbounds"), nullptr);

  const std::pair<std::string_view, std::string_view> numbers[] = {{"big", "1e400"},
                                                                   {"long", "12345678901234567890"},
                                                                   {"z", "0.0"},
                                                                   {"neg", "-0"},
                                                                   {"e", "1E3"}};
  for (auto [key, text] : numbers) {
    const ConfigNode* n = root.find(key);
    ASSERT_TRUE(n && n->isNumber()) << key;
    EXPECT_EQ(n->text(), text);
  }
  ASSERT_TRUE(root.find("kelvin"));
  EXPECT_TRUE(root.find("kelvin")->isTrue());
  EXPECT_EQ(root.find("s")->text(), "a\u00e9\n");
  EXPECT_TRUE(root.find("n")->isNull());
  EXPECT_EQ(root.find("bad")->text(), "\uFFFD");

  // Members are in byte order of their normalised keys.
  std::string keys;
  for (const auto& m : root.members()) keys += std::string(m.key) + ",";
  EXPECT_EQ(keys, "bad,big,e,inbounds,kelvin,long,n,neg,s,z,");
}

TEST(PolicyDecode, FindWorksForSmallAndLargeObjects) {
  for (int n : {1, 8, 9, 40}) {
    std::string text = "{";
    for (int i = n - 1; i >= 0; --i) text += fmt::format("\"K{}\":{},", i, i);
    text.back() = '}';
    Result<ConfigTree> t = decodeConfigTree(text);
    ASSERT_TRUE(t) << text;
    for (int i = 0; i < n; ++i) {
      const ConfigNode* v = t->root().find(fmt::format("k{}", i));
      ASSERT_TRUE(v) << n << " " << i;
      EXPECT_EQ(v->text(), std::to_string(i));
    }
    EXPECT_EQ(t->root().find("k"), nullptr);
    EXPECT_EQ(t->root().find("zz"), nullptr);
    EXPECT_EQ(t->root().find(""), nullptr);
  }
}

TEST(PolicyDecode, TextsOfEverySizeSurvive) {
  // Sizes around the arena's block sizes; big ones first, while its blocks
  // are still small.
  std::vector<size_t> sizes;
  for (size_t s = 300000; s > 0; s /= 3) sizes.push_back(s);
  for (size_t s = 1; s <= 300000; s = s * 3 + 1) sizes.push_back(s);
  std::string text = "{";
  for (size_t i = 0; i < sizes.size(); ++i)
    text += fmt::format("\"k{}\":[\"{}\"],", i, std::string(sizes[i], char('a' + i % 26)));
  text.back() = '}';
  Result<ConfigTree> t = decodeConfigTree(text);
  ASSERT_TRUE(t);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const ConfigNode* v = t->root().find(fmt::format("k{}", i));
    ASSERT_TRUE(v && v->items().size() == 1) << i;
    EXPECT_EQ(v->items()[0].text(), std::string(sizes[i], char('a' + i % 26))) << i;
  }
}

TEST(PolicyDecode, TreeOutlivesTheTextAndIsSharedByCopies) {
  ConfigTree copy;
  {
    std::string text = R"({"a":{"b":["x","y"]},"c":"some longer text here"})";
    Result<ConfigTree> t = decodeConfigTree(text);
    ASSERT_TRUE(t);
    copy = *t;
    text.assign(text.size(), '#');
  }
  EXPECT_EQ(copy.root().find("a")->find("b")->items()[1].text(), "y");
  EXPECT_EQ(copy.root().find("c")->text(), "some longer text here");
  EXPECT_GT(copy.allocatedBytes(), 0u);
}

std::string nested(size_t depth, std::string_view inner = "") {
  // An object at the top, then arrays: depth counts every open container.
  std::string s = "{\"a\":";
  s.append(depth - 1, '[');
  s += inner;
  s.append(depth - 1, ']');
  s += "}";
  return s;
}

TEST(PolicyDecode, NestingIsBoundedWithoutExhaustingTheStack) {
  EXPECT_EQ(outcome(parseConfig(nested(1000, "1"))), "<accepted>");
  EXPECT_EQ(outcome(parseConfig(nested(1001))), rejected("config", kTooDeep));
  EXPECT_EQ(outcome(parseConfig(nested(100000))), rejected("config", kTooDeep));
  // Unclosed and mixed nesting far beyond the bound.
  std::string open = "{\"a\":";
  for (int i = 0; i < 100000; ++i) open += i % 2 ? "[" : "{\"k\":";
  EXPECT_EQ(outcome(parseConfig(open)), rejected("config", kTooDeep));

  // A rule path deep inside the deepest tree still gets its full path.
  std::string deep = "{\"a\":";
  for (int i = 0; i < 998; ++i) deep += "{\"b\":";
  deep += "{\"key_path\":\"/x\"}";
  deep.append(999, '}');
  std::string field = "a";
  for (int i = 0; i < 998; ++i) field += ".b";
  field += ".key_path";
  EXPECT_EQ(outcome(parseConfig(deep)),
            rejected(field, "只能是运行目录下的相对路径（不能是 \"/x\"）"));
}

TEST(PolicyDecode, TreeValueStartsAtTheTokenizerPosition) {
  json::Tokenizer tok(R"({"outer":{"x":1,"X":2}})");
  ASSERT_TRUE(tok.next());  // {
  ASSERT_TRUE(tok.next());  // "outer"
  EXPECT_EQ(outcome(decodeTreeValue(tok, "outer")),
            rejected("outer.X", duplicateReason("outer.x")));

  // A closer where a value should start.
  json::Tokenizer closer("[]");
  ASSERT_TRUE(closer.next());
  Result<ConfigTree> t = decodeTreeValue(closer, "p");
  ASSERT_FALSE(t);
  EXPECT_EQ(findRejection(t.error()), nullptr);
  EXPECT_EQ(t.error().message(), "多了一个 ]");

  // A scalar is a tree of its own.
  json::Tokenizer scalar(" \"v\" ");
  Result<ConfigTree> s = decodeTreeValue(scalar, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->root().text(), "v");
}

// ---- Rules ----

constexpr std::string_view kPathPrefix = "只能是运行目录下的相对路径（不能是 ";
std::string pathReason(std::string_view quoted) {
  return std::string(kPathPrefix) + std::string(quoted) + "）";
}
constexpr std::string_view kNotString = "必须是字符串";
constexpr std::string_view kLogReason = "不能写（日志由 helper 收）";
constexpr std::string_view kUiReason = "不能写（会以管理员身份对外提供文件）";
constexpr std::string_view kControllerReason = "只能是 127.0.0.1 / [::1] 上的端口";
constexpr std::string_view kListenReason = "只能是 127.0.0.1 / ::1";
constexpr std::string_view kIprouteReason = "不能写（用默认的，helper 收拾残留时按默认的删）";
constexpr std::string_view kSysProxyReason =
    "不能开（系统代理由 helper 管，start 的 system_proxy）";
constexpr std::string_view kTorReason = "不能是 tor（会以管理员身份跑外面的程序）";
constexpr std::string_view kTailscaleReason =
    "不能是 tailscale（会以管理员身份登录、改路由、开端口）";
constexpr std::string_view kListenPortReason = "不能写（会以管理员身份在所有网卡上听）";
constexpr std::string_view kSystemReason = "不能开（会以管理员身份再建一块系统网卡）";
std::string helperFileReason(std::string_view quoted) {
  return "不能是 " + std::string(quoted) +
         "（运行目录下的 config.json 是 helper 写的配置，不能让 sing-box 换掉）";
}
constexpr std::string_view kAcmeReason =
    "不能写（ACME 会以管理员身份在 80 / 443 上听、往硬盘写证书）";
std::string typeReason(std::string_view quoted) {
  return "不能是 " + std::string(quoted) + "（只能是 tun、mixed、socks、http、direct）";
}

constexpr std::string_view kMarkReason =
    "不能写（连接带上标记，就能绕开别的程序按标记定的路由和防火墙规则）";
constexpr std::string_view kProcessRuleReason =
    "不能写（sing-box 在 Linux 上不以 root 身份跑，认不出别的用户的进程，这条规则永远匹配不上）";

struct RuleCase {
  std::string config;
  std::string want;  // "<accepted>" or rejected(...)
};

// An empty want stands for any syntax error.
void runRuleCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    std::string got = outcome(parseConfig(c.config));
    if (c.want.empty())
      EXPECT_TRUE(got.starts_with("config | 不是合法的 JSON：")) << c.config << " -> " << got;
    else
      EXPECT_EQ(got, c.want) << c.config;
  }
}

const std::string kOk = "<accepted>";

TEST(PolicyRules, LogServicesNtp) {
  runRuleCases({
      {R"({})", kOk},
      {R"({"log":{"output":""}})", kOk},
      {R"({"log":{"output":null,"level":"info"}})", kOk},
      {R"({"log":{"output":"box.log"}})", rejected("log.output", kLogReason)},
      // The console as sing-box spells it: written exactly so, or it is a file.
      {R"({"log":{"output":"stderr"}})", kOk},
      {R"({"log":{"output":"stdout"}})", kOk},
      {R"({"log":{"output":"STDERR"}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":"stdout "}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":"/dev/stdout"}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":["stderr"]}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":false}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":{}}})", rejected("log.output", kLogReason)},
      {R"({"log":{"output":0}})", rejected("log.output", kLogReason)},
      {R"({"LOG":{"Output":"x"}})", rejected("log.output", kLogReason)},
      {R"({"log":"box.log"})", kOk},  // not an object: the rules below are off
      {R"({"log":null})", kOk},
      {R"({"services":[]})", kOk},
      {R"({"services":{}})", kOk},
      {R"({"services":null,"ntp":null})", kOk},
      {R"({"services":false})", kOk},
      {R"({"services":""})", kOk},
      {R"({"services":[{}]})", rejected("services", "不能写")},
      {R"({"services":{"a":1}})", rejected("services", "不能写")},
      {R"({"services":0})", rejected("services", "不能写")},
      {R"({"services":true})", rejected("services", "不能写")},
      {R"({"services":"x"})", rejected("services", "不能写")},
      {"{\"\u017Fervices\":[{}]}", rejected("services", "不能写")},
      {R"({"ntp":{"write_to_system":false}})", kOk},
      {R"({"ntp":{"write_to_system":"true"}})", kOk},
      {R"({"ntp":{"write_to_system":1}})", kOk},
      {R"({"ntp":{"enabled":true,"write_to_system":true}})",
       rejected("ntp.write_to_system", "不能开")},
      {R"({"NTP":{"Write_To_System":true}})", rejected("ntp.write_to_system", "不能开")},
      {R"({"ntp":[{"write_to_system":true}]})", kOk},
  });
}

TEST(PolicyRules, Experimental) {
  runRuleCases({
      {R"({"experimental":{"debug":{}}})", kOk},
      // Only listen opens a port; the rest tunes sing-box's own runtime.
      {R"({"experimental":{"debug":{"gc_percent":1}}})", kOk},
      {R"({"experimental":{"debug":{"memory_limit":"512 MiB","max_threads":100,"max_stack":1,"panic_on_fault":true,"trace_back":"all","oom_killer":true,"listen":""}}})",
       kOk},
      {R"({"experimental":{"debug":{"listen":null}}})", kOk},
      {R"({"experimental":{"debug":{"listen":"127.0.0.1:6060"}}})",
       rejected("experimental.debug.listen", "不能写")},
      {R"({"experimental":{"debug":{"gc_percent":1,"Listen":":6060"}}})",
       rejected("experimental.debug.listen", "不能写")},
      {R"({"experimental":{"debug":{"listen":6060}}})",
       rejected("experimental.debug.listen", "不能写")},
      {R"({"experimental":{"debug":true}})", rejected("experimental.debug", "不能写")},
      {R"({"experimental":{"debug":"x"}})", rejected("experimental.debug", "不能写")},
      {R"({"experimental":{"debug":[{"listen":""}]}})", rejected("experimental.debug", "不能写")},
      {R"({"experimental":{"v2ray_api":{}}})", kOk},
      {R"({"experimental":{"v2ray_api":{"listen":"127.0.0.1:8080"}}})",
       rejected("experimental.v2ray_api", "不能写")},
      {R"({"experimental":{"clash_api":{"external_ui":""}}})", kOk},
      {R"({"experimental":{"clash_api":{"external_ui":"ui"}}})",
       rejected("experimental.clash_api.external_ui", kUiReason)},
      {R"({"experimental":{"clash_api":{"external_ui_download_url":"https://x"}}})",
       rejected("experimental.clash_api.external_ui_download_url", kUiReason)},
      {R"({"experimental":{"clash_api":{"external_ui_download_detour":"direct"}}})",
       rejected("experimental.clash_api.external_ui_download_detour", kUiReason)},
      {R"({"experimental":{"clash_api":{"external_ui_download_detour":"d","external_ui":"u"}}})",
       rejected("experimental.clash_api.external_ui", kUiReason)},
      {R"({"experimental":{"clash_api":{"external_ui":"u"},"debug":{"listen":":1"}}})",
       rejected("experimental.debug.listen", "不能写")},
      {R"({"experimental":{"clash_api":"x"}})", kOk},
      {R"({"experimental":[1]})", kOk},
  });
  struct Controller {
    std::string value;  // JSON text
    bool ok;
  } controllers[] = {
      {R"("127.0.0.1:9090")", true},
      {R"("localhost:9090")", true},
      {R"("[::1]:9090")", true},
      {R"("")", true},
      {R"(null)", true},
      {R"(false)", true},
      {R"({})", true},
      {R"("127.0.0.1:abc")", true},  // the port is not examined
      {R"(" 127.0.0.1:9090 ")", true},
      {R"("127.9.8.7:1")", true},
      {R"("[::ffff:127.0.0.1]:1")", true},
      {R"("[localhost]:1")", true},
      {R"("0.0.0.0:9090")", false},
      {R"("127.0.0.1")", false},
      {R"(":9090")", false},
      {R"("127.0.0.1:")", false},
      {R"("::1:9090")", false},
      {R"("[::]:9090")", false},
      {R"("Localhost:9090")", false},
      {R"("[fe80::1%1]:9090")", false},
      {R"("192.168.1.2:9090")", false},
      {R"(9090)", false},
      {R"(0)", false},
      {R"(true)", false},
      {R"(["127.0.0.1:9090"])", false},
  };
  for (const auto& c : controllers) {
    std::string config =
        R"({"experimental":{"clash_api":{"external_controller":)" + c.value + "}}}";
    EXPECT_EQ(
        outcome(parseConfig(config)),
        c.ok ? kOk : rejected("experimental.clash_api.external_controller", kControllerReason))
        << c.value;
  }
}

TEST(PolicyRules, InboundShapeAndType) {
  runRuleCases({
      {R"({"inbounds":null})", kOk},
      {R"({"inbounds":[]})", kOk},
      {R"({"inbounds":{}})", rejected("inbounds", "必须是数组")},
      {R"({"inbounds":"tun"})", rejected("inbounds", "必须是数组")},
      {R"({"inbounds":0})", rejected("inbounds", "必须是数组")},
      {R"({"inbounds":[1]})", rejected("inbounds[0]", "必须是对象")},
      {R"({"inbounds":[{"type":"tun"},null]})", rejected("inbounds[1]", "必须是对象")},
      {R"({"inbounds":[{"type":"TUN"}]})", rejected("inbounds[0].type", typeReason(R"("TUN")"))},
      {R"({"inbounds":[{}]})", rejected("inbounds[0].type", typeReason(R"("")"))},
      {R"({"inbounds":[{"type":5}]})", rejected("inbounds[0].type", typeReason(R"("")"))},
      {R"({"inbounds":[{"type":null}]})", rejected("inbounds[0].type", typeReason(R"("")"))},
      {R"({"inbounds":[{"type":"shadowsocks","listen":"::"}]})",
       rejected("inbounds[0].type", typeReason(R"("shadowsocks")"))},
      {R"({"inbounds":[{"type":"tun "}]})", rejected("inbounds[0].type", typeReason(R"("tun ")"))},
      {R"({"inbounds":[{"type":"a\"b\\\n\u0001"}]})",
       rejected("inbounds[0].type", typeReason(R"("a\"b\\\n\x01")"))},
      // An invalid byte arrives as U+FFFD and is shown as it is.
      {"{\"inbounds\":[{\"type\":\"tun\xff\"}]}",
       rejected("inbounds[0].type", typeReason("\"tun\uFFFD\""))},
      {R"({"inbounds":[{"Type":"direct","LISTEN":"127.0.0.1"}]})", kOk},
      // All rules of one element run before the next element.
      {R"({"inbounds":[{"type":"mixed","listen":"::"},{"type":"bad"}]})",
       rejected("inbounds[0].listen", kListenReason)},
      {R"({"inbounds":[{"type":"bad"},{"type":"mixed","listen":"::"}]})",
       rejected("inbounds[0].type", typeReason(R"("bad")"))},
  });
}

TEST(PolicyRules, TunInbounds) {
  runRuleCases({
      {R"({"inbounds":[{"type":"tun","auto_route":true,"strict_route":true}]})", kOk},
      {R"({"inbounds":[{"type":"tun"},{"type":"mixed","listen":"127.0.0.1"},{"type":"tun"}]})",
       rejected("inbounds[2]", "最多一个 tun")},
      {R"({"inbounds":[{"type":"tun","auto_redirect":true}]})",
       rejected("inbounds[0].auto_redirect", "不能开")},
      {R"({"inbounds":[{"type":"tun","auto_redirect":false}]})", kOk},
      {R"({"inbounds":[{"type":"tun","auto_redirect":"true"}]})", kOk},
      {R"({"inbounds":[{"type":"tun","iproute2_table_index":null}]})",
       rejected("inbounds[0].iproute2_table_index", kIprouteReason)},
      {R"({"inbounds":[{"type":"tun","iproute2_rule_index":9000}]})",
       rejected("inbounds[0].iproute2_rule_index", kIprouteReason)},
      {R"({"inbounds":[{"type":"tun","iproute2_rule_index":1,"iproute2_table_index":2}]})",
       rejected("inbounds[0].iproute2_table_index", kIprouteReason)},
      {R"({"inbounds":[{"type":"tun","IPRoute2_Table_Index":0}]})",
       rejected("inbounds[0].iproute2_table_index", kIprouteReason)},
      {R"({"inbounds":[{"type":"tun","auto_redirect":true,"iproute2_table_index":1}]})",
       rejected("inbounds[0].auto_redirect", "不能开")},
      // The tun rules do not look at listen or set_system_proxy.
      {R"({"inbounds":[{"type":"tun","listen":"0.0.0.0","set_system_proxy":true}]})", kOk},
      // The second tun fails before its own rules are looked at.
      {R"({"inbounds":[{"type":"tun"},{"type":"tun","auto_redirect":true}]})",
       rejected("inbounds[1]", "最多一个 tun")},
  });
}

TEST(PolicyRules, ListeningInbounds) {
  struct Listen {
    std::string value;  // JSON text, or "" for no member
    bool ok;
  } listens[] = {
      {R"("127.0.0.1")", true},
      {R"("127.0.0.2")", true},
      {R"("::1")", true},
      {R"("[::1]")", true},
      {R"(" localhost ")", true},
      {R"("localhost")", true},
      {R"("\tlocalhost\n")", true},
      {"\"\u3000localhost\u00a0\"", true},  // Unicode white space is trimmed too
      {R"("::ffff:127.0.0.1")", true},
      {R"("[::ffff:127.0.0.1]")", true},
      {R"("0:0:0:0:0:0:0:1")", true},
      {R"("[::1")", true},  // each bracket is removed on its own
      {R"("::1]")", true},
      {"", false},
      {R"(null)", false},
      {R"("")", false},
      {R"("0.0.0.0")", false},
      {R"("::")", false},
      {R"("192.168.1.2")", false},
      {R"("Localhost")", false},
      {R"("LOCALHOST")", false},
      {R"("fe80::1%1")", false},
      {R"("::1%1")", false},
      {R"("127.0.0.1%1")", false},
      {R"("[[::1]]")", false},
      {R"("127.0.0.1:80")", false},
      {R"("127.1")", false},
      {R"("0177.0.0.1")", false},
      {R"("::127.0.0.1")", false},
      {R"("localhost.")", false},
      {R"(2130706433)", false},
      {R"(["127.0.0.1"])", false},
      {"\"127.0.0.1\u200b\"", false},  // a zero-width space is not white space
  };
  for (std::string_view type : {"mixed", "socks", "http", "direct"}) {
    for (const auto& l : listens) {
      std::string config = R"({"inbounds":[{"type":")" + std::string(type) + "\"";
      if (!l.value.empty()) config += R"(,"listen":)" + l.value;
      config += "}]}";
      EXPECT_EQ(outcome(parseConfig(config)),
                l.ok ? kOk : rejected("inbounds[0].listen", kListenReason))
          << config;
    }
  }
  runRuleCases({
      {R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","set_system_proxy":true}]})",
       rejected("inbounds[0].set_system_proxy", kSysProxyReason)},
      {R"({"inbounds":[{"type":"http","listen":"::1","set_system_proxy":false}]})", kOk},
      {R"({"inbounds":[{"type":"http","listen":"::1","Set_System_Proxy":true}]})",
       rejected("inbounds[0].set_system_proxy", kSysProxyReason)},
      {R"({"inbounds":[{"type":"socks","listen":"0.0.0.0","set_system_proxy":true}]})",
       rejected("inbounds[0].listen", kListenReason)},
      // A case-variant key is read: sing-box would listen there.
      {"{\"inbounds\":[{\"type\":\"mixed\",\"LI\u017FTEN\":\"0.0.0.0\"}]}",
       rejected("inbounds[0].listen", kListenReason)},
      // The type must be exact, so a type that differs in case never reaches the listen check.
      {R"({"inbounds":[{"type":"Mixed","listen":"127.0.0.1"}]})",
       rejected("inbounds[0].type", typeReason(R"("Mixed")"))},
  });
}

TEST(PolicyRules, OutboundsAndEndpoints) {
  runRuleCases({
      {R"({"outbounds":[{"type":"direct"},{"type":"Tor"}]})",
       rejected("outbounds[1].type", kTorReason)},
      {R"({"outbounds":[{"type":"TOR"}]})", rejected("outbounds[0].type", kTorReason)},
      {R"({"outbounds":[{"TYPE":"tor"}]})", rejected("outbounds[0].type", kTorReason)},
      {R"({"outbounds":[1,"tor",null,{"type":"socks"}]})", kOk},
      {R"({"outbounds":{"type":"tor"}})", kOk},
      {R"({"outbounds":[{"type":["tor"]}]})", kOk},
      {R"({"outbounds":[{"type":"tor "}]})", kOk},
      {R"({"endpoints":[{"type":"TailScale"}]})", rejected("endpoints[0].type", kTailscaleReason)},
      {R"({"endpoints":[{"type":"tailscale","listen_port":1}]})",
       rejected("endpoints[0].type", kTailscaleReason)},
      {R"({"endpoints":[{"type":"wireguard","listen_port":0}]})", kOk},
      {R"({"endpoints":[{"type":"wireguard","listen_port":null}]})", kOk},
      {R"({"endpoints":[{"type":"wireguard","listen_port":0.0}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":[{"type":"wireguard","listen_port":-0}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":[{"type":"wireguard","listen_port":"0"}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":[{"type":"wireguard","listen_port":51820}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":[{"type":"wireguard","listen_port":false}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":[{"listen_port":1},{"type":"tailscale"}]})",
       rejected("endpoints[0].listen_port", kListenPortReason)},
      {R"({"endpoints":["x",{"type":"tailscale"}]})",
       rejected("endpoints[1].type", kTailscaleReason)},
      {R"({"endpoints":{"type":"tailscale"}})", kOk},
      // A system WireGuard device is a second adapter with LocalSystem rights.
      {R"({"endpoints":[{"type":"wireguard","system":true,"name":"wg0"}]})",
       rejected("endpoints[0].system", kSystemReason)},
      {R"({"endpoints":[{"type":"WireGuard","System":true}]})",
       rejected("endpoints[0].system", kSystemReason)},
      {R"({"endpoints":[{"type":"wireguard"},{"type":"wireguard","system":true}]})",
       rejected("endpoints[1].system", kSystemReason)},
      {R"({"endpoints":[{"type":"wireguard","system":true,"listen_port":51820}]})",
       rejected("endpoints[0].system", kSystemReason)},
      {R"({"endpoints":[{"type":"tailscale","system":true}]})",
       rejected("endpoints[0].type", kTailscaleReason)},
      {R"({"endpoints":[{"type":"wireguard","system":false,"name":"wg0"}]})", kOk},
      {R"({"endpoints":[{"type":"wireguard","system":"true"}]})", kOk},
      {R"({"endpoints":[{"type":"wireguard","system":null}]})", kOk},
      // Outbounds come before endpoints, whatever the key order.
      {R"({"endpoints":[{"type":"tailscale"}],"outbounds":[{"type":"tor"}]})",
       rejected("outbounds[0].type", kTorReason)},
  });
}

TEST(PolicyRules, AcmeAnywhere) {
  runRuleCases({
      {R"({"route":{"rules":[{},{},{},{"acme":{}}]}})", kOk},
      {R"({"route":{"rules":[{},{},{},{"acme":{"domain":["a"]}}]}})",
       rejected("route.rules[3].acme", kAcmeReason)},
      {R"({"acme":true})", rejected("acme", kAcmeReason)},
      {R"({"acme":0})", rejected("acme", kAcmeReason)},
      {R"({"acme":false})", kOk},
      {R"({"acme":[]})", kOk},
      {R"({"x":[[{"ACME":"y"}]]})", rejected("x[0][0].acme", kAcmeReason)},
      {R"({"inbounds":[{"type":"mixed","listen":"::1","tls":{"acme":{"domain":"a"}}}]})",
       rejected("inbounds[0].tls.acme", kAcmeReason)},
      {R"({"acme_x":{"a":1},"my_acme":{"a":1}})", kOk},
  });
}

TEST(PolicyRules, PathKeysAnywhere) {
  struct PathValue {
    std::string value;  // JSON text
    std::string want;   // "" accepted, else the Reason for Field "tls.certificate_path..."
    std::string field = "tls.certificate_path";
  } values[] = {
      {R"("certs/a.pem")", ""},
      {R"("a.pem")", ""},
      {R"("")", ""},
      {R"(null)", ""},
      {R"(["a.pem",["b.pem"]])", ""},
      {R"([null,"",[[]]])", ""},
      {R"("C:\\a.pem")", pathReason(R"("C:\\a.pem")")},
      {R"("C:/a.pem")", pathReason(R"("C:/a.pem")")},
      {R"("/a.pem")", pathReason(R"("/a.pem")")},
      {R"("//server/share/a.pem")", pathReason(R"("//server/share/a.pem")")},
      {R"("../a.pem")", pathReason(R"("../a.pem")")},
      {R"("a/../../b")", pathReason(R"("a/../../b")")},
      {R"("a//b.pem")", pathReason(R"("a//b.pem")")},
      {R"("./a.pem")", pathReason(R"("./a.pem")")},
      {R"("a/.")", pathReason(R"("a/.")")},
      {R"("a/")", pathReason(R"("a/")")},
      {R"("~/a.pem")", pathReason(R"("~/a.pem")")},
      {R"("a\\b")", pathReason(R"("a\\b")")},
      {R"("a\u0000b")", pathReason(R"("a\x00b")")},
      {R"("$HOME/a.pem")", pathReason(R"("$HOME/a.pem")")},
      {R"("${ProgramData}/x")", pathReason(R"("${ProgramData}/x")")},
      {R"(5)", std::string(kNotString)},
      {R"(true)", std::string(kNotString)},
      {R"({})", std::string(kNotString)},
      {R"(["a.pem",["b.pem","/c"]])", pathReason(R"("/c")"), "tls.certificate_path[1][1]"},
      {R"(["a.pem",[5]])", std::string(kNotString), "tls.certificate_path[1][0]"},
      {R"([{}])", std::string(kNotString), "tls.certificate_path[0]"},
      // Names that open the helper's config.json at the top of the work
      // directory on Windows.
      {R"("config.json")", helperFileReason(R"("config.json")")},
      {R"("Config.JSON")", helperFileReason(R"("Config.JSON")")},
      {R"("config.json.")", helperFileReason(R"("config.json.")")},
      {R"("config.json ")", helperFileReason(R"("config.json ")")},
      {R"("config.json. .")", helperFileReason(R"("config.json. .")")},
      {R"("confıg.json")", helperFileReason("\"conf\u0131g.json\"")},  // dotless i
      {R"("config.jſon")", helperFileReason("\"config.j\u017fon\"")},  // long s
      {R"("CONFIG~1.JSO")", helperFileReason(R"("CONFIG~1.JSO")")},
      {R"("config~2.jso")", helperFileReason(R"("config~2.jso")")},
      {R"("CO1A2B~1.JSO")", helperFileReason(R"("CO1A2B~1.JSO")")},
      {R"(["a.pem",["CONFIG.json"]])", helperFileReason(R"("CONFIG.json")"),
       "tls.certificate_path[1][0]"},
      {R"("a/config.json")", ""},
      {R"("config.json/a")", ""},
      {R"("config.json.bak")", ""},
      {R"("config.jsonx")", ""},
      {R"(".config.json")", ""},
      {R"("config~1.json")", ""},
      {R"("cache~1.db")", ""},
      {R"("config-1.jso")", ""},
  };
  for (const auto& v : values) {
    std::string config = R"({"TLS":{"Certificate_Path":)" + v.value + "}}";
    EXPECT_EQ(outcome(parseConfig(config)), v.want.empty() ? kOk : rejected(v.field, v.want))
        << config;
  }
  runRuleCases({
      // No path key; on Linux a process rule, refused as such.
      {R"({"route":{"rules":[{"process_path":["C:\\Program Files\\x.exe"]}]}})",
       policyOs() == PolicyOs::Linux ? rejected("route.rules[0].process_path", kProcessRuleReason)
                                     : kOk},
      {R"({"outbounds":[{"tcp_multi_path":true}]})", kOk},
      {R"({"x":{"path":"/etc/hosts"}})", kOk},  // a bare "path" is not a path key
      {R"({"x":{"directory":"/d"}})", rejected("x.directory", pathReason(R"("/d")"))},
      {R"({"x":{"data_directory":"/d"}})", rejected("x.data_directory", pathReason(R"("/d")"))},
      {R"({"x":{"_path":"/d"}})", rejected("x._path", pathReason(R"("/d")"))},
      {R"({"x":{"directory_x":"/d","path_x":"/d","xpath":"/d"}})", kOk},
      // U+212A in the key: "key_path" once normalised.
      {"{\"tls\":{\"\u212Aey_path\":\"/etc/key.pem\"}}",
       rejected("tls.key_path", pathReason(R"("/etc/key.pem")"))},
      // Sorted key order, depth first: "a..." before "b_path".
      {R"({"b_path":"/2","a":{"z_path":"/1"}})", rejected("a.z_path", pathReason(R"("/1")"))},
      {R"({"b_path":"/2","a_path":"/1"})", rejected("a_path", pathReason(R"("/1")"))},
      {R"({"c":[{"x_path":"ok"},{"x_path":"/bad"}]})",
       rejected("c[1].x_path", pathReason(R"("/bad")"))},
      // A path key's value is not walked further: acme inside it is not seen.
      {R"({"cert_path":[{"acme":{"a":1}}]})", rejected("cert_path[0]", std::string(kNotString))},
      // acme comes before a path key only through key order.
      {R"({"acme":{"a":1},"a_path":"/x"})", rejected("a_path", pathReason(R"("/x")"))},
  });
}

// Only the Linux rules refuse these; the program's own rules are its
// platform's, so natively they are refused and under Wine accepted.
TEST(PolicyRules, LinuxRefusesMarksAndProcessRules) {
  struct Row {
    std::string config, field;
    std::string_view reason;
  };
  const Row rows[] = {
      {R"({"route":{"default_mark":233}})", "route.default_mark", kMarkReason},
      {R"({"route":{"default_mark":"0x1234"}})", "route.default_mark", kMarkReason},
      {R"({"Route":{"Default_Mark":1}})", "route.default_mark", kMarkReason},
      {R"({"outbounds":[{"type":"direct","tag":"d"},{"type":"socks","routing_mark":1}]})",
       "outbounds[1].routing_mark", kMarkReason},
      {R"({"outbounds":[{"type":"direct","routing_mark":-1}]})", "outbounds[0].routing_mark",
       kMarkReason},
      {R"({"endpoints":[{"type":"wireguard","routing_mark":1}]})", "endpoints[0].routing_mark",
       kMarkReason},
      {R"({"dns":{"servers":[{"type":"udp","server":"1.1.1.1","routing_mark":"0x1"}]}})",
       "dns.servers[0].routing_mark", kMarkReason},
      {R"({"ntp":{"enabled":true,"server":"time.example","routing_mark":7}})", "ntp.routing_mark",
       kMarkReason},
      {R"({"route":{"rules":[{"process_name":["curl"],"outbound":"direct"}]}})",
       "route.rules[0].process_name", kProcessRuleReason},
      {R"({"route":{"rules":[{"domain":"a"},{"process_path":"/usr/bin/curl"}]}})",
       "route.rules[1].process_path", kProcessRuleReason},
      {R"({"route":{"rules":[{"process_path_regex":["^/usr/bin/.+"]}]}})",
       "route.rules[0].process_path_regex", kProcessRuleReason},
      {R"({"dns":{"rules":[{"process_name":"curl","server":"local"}]}})",
       "dns.rules[0].process_name", kProcessRuleReason},
      {R"({"route":{"rules":[{"type":"logical","mode":"and","rules":[{"domain":"a"},)"
       R"({"process_name":"curl"}]}]}})",
       "route.rules[0].rules[1].process_name", kProcessRuleReason},
      {R"({"route":{"rule_set":[{"type":"inline","tag":"x","rules":[{"process_path":"/bin/sh"}]}]}})",
       "route.rule_set[0].rules[0].process_path", kProcessRuleReason},
      // Sorted key order, depth first, as the path walk.
      {R"({"route":{"rules":[{"process_name":"a"}],"default_mark":1}})", "route.default_mark",
       kMarkReason},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.config);
    Result<ConfigTree> tree = decodeConfigTree(r.config);
    ASSERT_TRUE(tree) << tree.error().message();
    const std::string refused = rejected(r.field, r.reason);
    EXPECT_EQ(outcome(checkConfig(tree->root(), PolicyOs::Linux)), refused);
    EXPECT_EQ(outcome(checkConfig(tree->root(), PolicyOs::Windows)), kOk);
    EXPECT_EQ(outcome(parseConfig(r.config)), policyOs() == PolicyOs::Linux ? refused : kOk);
  }
  // No mark, an empty rule, rules sing-box can evaluate, a value that only
  // reads like a key, and the portable rules first.
  const std::pair<std::string, std::string> both[] = {
      {R"({"route":{"default_mark":0}})", kOk},
      {R"({"route":{"default_mark":null}})", kOk},
      {R"({"outbounds":[{"type":"direct","routing_mark":0}]})", kOk},
      {R"({"route":{"rules":[{"process_name":[],"process_path":""}]}})", kOk},
      {R"({"route":{"rules":[{"user":["nobody"],"user_id":[1000],"package_name":["a.b"]}]}})", kOk},
      {R"({"x":"process_name","y":["routing_mark"]})", kOk},
      {R"({"services":[{}],"route":{"default_mark":1}})", rejected("services", "不能写")},
  };
  for (const auto& [config, want] : both) {
    SCOPED_TRACE(config);
    Result<ConfigTree> tree = decodeConfigTree(config);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(outcome(checkConfig(tree->root(), PolicyOs::Linux)), want);
    EXPECT_EQ(outcome(checkConfig(tree->root(), PolicyOs::Windows)), want);
  }
}

TEST(PolicyRules, FilePathMembers) {
  runRuleCases({
      {R"({"route":{"rule_set":[{"type":"local","path":"rules/geoip.srs"}]}})", kOk},
      {R"({"route":{"rule_set":[{"path":"a"},{"path":"/b"}]}})",
       rejected("route.rule_set[1].path", pathReason(R"("/b")"))},
      {R"({"route":{"rule_set":[{"path":7}]}})",
       rejected("route.rule_set[0].path", std::string(kNotString))},
      {R"({"route":{"rule_set":[1,{"path":["a",["/b"]]}]}})",
       rejected("route.rule_set[1].path[1][0]", pathReason(R"("/b")"))},
      {R"({"route":{"rule_set":{"path":"/b"}}})", kOk},
      {R"({"experimental":{"cache_file":{"path":"cache.db"}}})", kOk},
      {R"({"experimental":{"cache_file":{"enabled":true,"path":"../cache.db"}}})",
       rejected("experimental.cache_file.path", pathReason(R"("../cache.db")"))},
      {R"({"dns":{"servers":[{"type":"local"},{"type":"HOSTS","path":"C:/hosts"}]}})",
       rejected("dns.servers[1].path", pathReason(R"("C:/hosts")"))},
      {"{\"dns\":{\"servers\":[{\"type\":\"ho\u017Fts\",\"path\":\"/h\"}]}}",
       rejected("dns.servers[0].path", pathReason(R"("/h")"))},
      {R"({"dns":{"servers":[{"type":"hosts","path":["hosts","/etc/hosts"]}]}})",
       rejected("dns.servers[0].path[1]", pathReason(R"("/etc/hosts")"))},
      {R"({"dns":{"servers":[{"type":"local","path":"/h"},{"type":"hosts"}]}})", kOk},
      // sing-box would put its database in place of the helper's config.json.
      {R"({"experimental":{"cache_file":{"enabled":true,"path":"Config.json"}}})",
       rejected("experimental.cache_file.path", helperFileReason(R"("Config.json")"))},
      {R"({"route":{"rule_set":[{"type":"local","path":"config.json"}]}})",
       rejected("route.rule_set[0].path", helperFileReason(R"("config.json")"))},
      {R"({"dns":{"servers":[{"type":"hosts","path":["hosts","CONFIG.JSON"]}]}})",
       rejected("dns.servers[0].path[1]", helperFileReason(R"("CONFIG.JSON")"))},
      {R"({"experimental":{"cache_file":{"path":"cache/config.json"}}})", kOk},
      // The file paths in their order (rule sets, cache file, hosts), after the walk.
      {R"({"dns":{"servers":[{"type":"hosts","path":"/1"}]},"experimental":{"cache_file":{"path":"/2"}},"route":{"rule_set":[{"path":"/3"}]}})",
       rejected("route.rule_set[0].path", pathReason(R"("/3")"))},
      {R"({"route":{"rule_set":[{"path":"/3"}]},"z":{"k_path":"/4"}})",
       rejected("z.k_path", pathReason(R"("/4")"))},
  });
}

TEST(PolicyRules, FirstRuleInTableOrderWins) {
  // Each config breaks every rule from some point on; the first one is reported.
  const std::string all =
      R"("z_path":"/p","route":{"rules":[{"acme":{"a":1}}]},)"
      R"("endpoints":[{"type":"tailscale"}],"outbounds":[{"type":"tor"}],)"
      R"("inbounds":[{"type":"x"}],)"
      R"("experimental":{"debug":{"listen":":1"},"v2ray_api":{"a":1},"clash_api":{"external_ui":"u","external_controller":"0.0.0.0:1"}},)"
      R"("ntp":{"write_to_system":true},"services":[{}],"log":{"output":"f"})";
  std::string config = "{" + all + "}";
  EXPECT_EQ(outcome(parseConfig(config)), rejected("log.output", kLogReason));
  const std::pair<std::string, std::string> steps[] = {
      {R"(,"log":{"output":"f"})", rejected("services", "不能写")},
      {R"(,"services":[{}])", rejected("ntp.write_to_system", "不能开")},
      {R"(,"ntp":{"write_to_system":true})", rejected("experimental.debug.listen", "不能写")},
      {R"("debug":{"listen":":1"},)", rejected("experimental.v2ray_api", "不能写")},
      {R"("v2ray_api":{"a":1},)", rejected("experimental.clash_api.external_ui", kUiReason)},
      {R"("external_ui":"u",)",
       rejected("experimental.clash_api.external_controller", kControllerReason)},
      {R"(,"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}})",
       rejected("inbounds[0].type", typeReason(R"("x")"))},
      {R"(,"inbounds":[{"type":"x"}])", rejected("outbounds[0].type", kTorReason)},
      {R"(,"outbounds":[{"type":"tor"}])", rejected("endpoints[0].type", kTailscaleReason)},
      {R"(,"endpoints":[{"type":"tailscale"}])", rejected("route.rules[0].acme", kAcmeReason)},
      {R"(,"route":{"rules":[{"acme":{"a":1}}]})", rejected("z_path", pathReason(R"("/p")"))},
      {R"("z_path":"/p")", kOk},
  };
  for (const auto& [cut, want] : steps) {
    size_t at = config.find(cut);
    ASSERT_NE(at, std::string::npos) << cut;
    config.erase(at, cut.size());
    EXPECT_EQ(outcome(parseConfig(config)), want) << config;
  }
}

TEST(PolicyRules, PredicatesOnTheirOwn) {
  EXPECT_TRUE(isEmpty(nullptr));
  EXPECT_FALSE(isZeroNumber(nullptr));
  const std::pair<std::string_view, bool> keys[] =
      {
          {"directory", true}, {"data_directory", true}, {"key_path", true},
          {"_path", true},     {"process_path", false},  {"tcp_multi_path", false},
          {"path", false},     {"paths", false},         {"directory_path", true},
          {"x_path_x", false}, {"Key_Path", false},  // keys reach it normalised
      };
  for (auto [key, want] : keys) EXPECT_EQ(isPathKey(key), want) << key;

  const std::pair<std::string_view, bool> paths[] = {
      {"a", true},       {"a/b/c.txt", true},     {"...", true},
      {"a..b", true},    {".a/b.", true},         {"", false},
      {"/a", false},     {"a/", false},           {"a//b", false},
      {".", false},      {"..", false},           {"a/./b", false},
      {"a/../b", false}, {"~a", false},           {"a~", true},
      {"a:b", false},    {"a\\b", false},         {std::string_view("a\0b", 3), false},
      {"$x", false},     {"\u00e9/\u4e2d", true},
  };
  for (auto [p, want] : paths) EXPECT_EQ(safeRelPath(p), want) << p;

  EXPECT_TRUE(loopbackHostPort("\r\n[::1]:1\t"));
  EXPECT_FALSE(loopbackHostPort("[::1]"));
  EXPECT_FALSE(loopbackHost(""));
  EXPECT_FALSE(loopbackHost("   "));
}

TEST(PolicyNotes, ClashApiWithoutSecretIsNoted) {
  const std::string note =
      "Clash API（127.0.0.1:9090）没设 secret：这台电脑上的每个用户都能连上它，看到连接、切换出站；"
      "access_control_allow_origin 没设时（默认 *），用户打开的任何网页也能；"
      "设了 secret 就只有带着它的才能用";
  struct Case {
    std::string clashApi;  // JSON text of experimental.clash_api
    bool noted;
  } cases[] = {
      {R"({"external_controller":"127.0.0.1:9090"})", true},
      {R"({"external_controller":" 127.0.0.1:9090 ","secret":""})", true},
      {R"({"external_controller":"127.0.0.1:9090","secret":null})", true},
      {R"({"external_controller":"127.0.0.1:9090","Secret":"s3"})", false},
      {R"({"external_controller":"127.0.0.1:9090","secret":" "})", false},
      // No controller, no port: nothing to reach.
      {R"({"secret":""})", false},
      {R"({"external_controller":""})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const std::string config = R"({"experimental":{"clash_api":)" + c.clashApi + "}}";
    Result<ConfigTree> t = parseConfig(config);
    ASSERT_TRUE(t) << config;
    EXPECT_EQ(startNotes(t->root()),
              c.noted ? std::vector<std::string>{note} : std::vector<std::string>{})
        << config;
  }
  Result<ConfigTree> plain = parseConfig(R"({"log":{"level":"info"}})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(startNotes(plain->root()).empty());
}

TEST(PolicyParse, EmptySizeAndNull) {
  const std::string tooBig = "太大（4194305 字节，最多 4194304）";
  runRuleCases({
      {"", rejected("config", "没有给")},
      {"null", rejected("config", "没有给")},
      {"  null\n", rejected("config", "没有给")},
      {"\t\r\n null \u3000", rejected("config", "没有给")},
      {"nul", ""},
      {"NULL", ""},
      {"null null", rejected("config", kTrailing)},
  });
  EXPECT_EQ(outcome(parseConfig("   ")),
            rejected("config", "不是合法的 JSON：unexpected end of JSON input at offset 3"));
  std::string exact = "{\"a\":\"";
  exact.append(kMaxConfigBytes - exact.size() - 2, 'x');
  exact += "\"}";
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  EXPECT_EQ(outcome(parseConfig(exact)), kOk);
  std::string over = "{}";
  over.append(kMaxConfigBytes - 1, ' ');
  ASSERT_EQ(over.size(), kMaxConfigBytes + 1);
  EXPECT_EQ(outcome(parseConfig(over)), rejected("config", tooBig));
  // The size test comes before decoding: even invalid text reports the size.
  EXPECT_EQ(outcome(parseConfig(std::string(kMaxConfigBytes + 1, '['))),
            rejected("config", tooBig));
}

TEST(PolicyParse, RejectionIsRecognisedThroughWraps) {
  Result<ConfigTree> r = parseConfig(R"({"services":[{}]})");
  ASSERT_FALSE(r);
  Error wrapped = r.error().wrap("启动失败：").wrap("处理请求：");
  const Rejection* rej = findRejection(wrapped);
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->field, "services");
  EXPECT_EQ(rej->reason, "不能写");
  EXPECT_EQ(wrapped.message(), "处理请求：启动失败：services 不能写");
  EXPECT_EQ(findRejection(Error("别的错误").wrap("x：")), nullptr);
  EXPECT_EQ(reject("config", "没有给").message(), "config 没有给");
}

// ---- Real configurations ----

std::string testdata(std::string_view name) {
  std::string path = std::string(KH_TESTDATA) + "/singbox-configs/" + std::string(name);
#ifdef _WIN32
  // Under Wine the Unix file system is drive Z:.
  for (char& c : path)
    if (c == '/') c = '\\';
  path = "Z:" + path;
#endif
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PolicyTestdata, RealConfigurationsDecodeAndMeetTheRules) {
  // The Field of the first broken rule, or "" for a configuration that passes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"01-tun-basic-ipv4-only.json", ""},
      {"02-tun-basic-dual-stack.json", ""},
      {"03-tun-fakeip.json", ""},
      {"04-bypass-dns-rules-leaky.json", ""},
      {"05-bypass-dns-rules-noleak.json", ""},
      {"06-bypass-route-rules.json", ""},
      {"07-hy2-server-local-cert.json", "inbounds[0].type"},
      {"08-hy2-server-acme.json", "inbounds[0].type"},
      {"09-hy2-server-acme-cloudflare.json", "inbounds[0].type"},
      {"10-hy2-client.json", ""},
      {"11-hy2-client-self-signed-cert.json", "outbounds[0].tls.certificate_path"},
      {"12-hy2-client-insecure.json", ""},
      {"13-trojan-server-local-cert.json", "inbounds[0].type"},
      {"14-trojan-server-acme-dns01.json", "inbounds[0].type"},
      {"15-trojan-client.json", ""},
      {"16-ss-server-single-user.json", "inbounds[0].type"},
      {"17-ss-server-multi-user.json", "inbounds[0].type"},
      {"18-ss-client.json", ""},
      {"19-ss-client-multi-user.json", ""},
      {"20-log-output-file.json", "log.output"},
      {"21-dns-resolved-split.json", "services"},
      {"22-tailscale-endpoint-dns.json", "endpoints[0].type"},
      {"23-dns-hosts-path-predefined.json", "dns.servers[1].path[0]"},
      {"24-dns-hosts-default-path.json", ""},
      {"25-dns-fakeip-new.json", ""},
      {"26-dns-fakeip-legacy.json", ""},
      {"27-dns-https-address-resolver-legacy.json", ""},
      {"28-dns-https-domain-resolver-new.json", ""},
      {"29-dns-strategy-legacy.json", ""},
      {"30-dns-outbound-any-legacy.json", ""},
      {"31-dns-domain-resolver-strategy-new.json", ""},
      {"32-dns-legacy-address-forms.json", ""},
      {"33-dns-typed-servers.json", ""},
      {"34-dns-rule-predefined-refused.json", ""},
      {"35-remote-ruleset-geosite.json", ""},
      {"36-remote-ruleset-geoip-match-source.json", ""},
      {"37-geoip-legacy.json", ""},
      {"38-route-rulesets-local-inline-remote.json", ""},
      {"39-cache-file-path.json", ""},
      {"40-clash-api-cache-legacy.json", ""},
      {"41-clash-api-download-duplicate-key.json", "experimental.clash_api.external_controller"},
      {"42-clash-api-external-ui-download.json", "experimental.clash_api.external_ui"},
      {"43-clash-api-cors-loopback.json", ""},
      {"44-v2ray-api-stats.json", "experimental.v2ray_api"},
      {"45-route-actions-resolve-sniff.json", "inbounds[0].listen"},
      {"46-route-sniff-hijack-dns.json", ""},
      {"47-inbound-sniff-legacy.json", "inbounds[0].listen"},
      {"48-wireguard-endpoint.json", "endpoints[0].system"},
      {"49-wireguard-endpoint-doc-keys.json", "endpoints[0].listen_port"},
      {"50-wireguard-outbound-legacy.json", ""},
      {"51-outbound-socks.json", ""},
      {"52-outbound-http.json", ""},
      {"53-outbound-shadowsocks.json", ""},
      {"54-outbound-vmess.json", ""},
      {"55-outbound-trojan.json", ""},
      {"56-outbound-tuic.json", ""},
      {"57-outbound-hysteria2-port-hopping.json", ""},
      {"58-outbound-tor.json", "outbounds[0].type"},
      {"59-outbound-ssh.json", "outbounds[0].private_key_path"},
      {"60-outbound-selector-urltest.json", ""},
      {"61-outbound-direct-override-block-legacy.json", ""},
      {"62-inbounds-mixed-socks-http-direct.json", ""},
      {"63-inbound-mixed-set-system-proxy.json", "inbounds[0].set_system_proxy"},
      {"64-tun-full-structure-linux.json", "inbounds[0].auto_redirect"},
      {"65-tun-system-stack-with-controller.json", ""},
      {"66-tun-gvisor-stack.json", ""},
      {"67-vless-reality-server.json", "inbounds[0].type"},
      {"68-vless-reality-client.json", ""},
      {"69-tls-acme-data-directory.json", "inbounds[0].type"},
      {"70-tuic-hy2-servers-cert-paths.json", "inbounds[0].type"},
      {"71-certificate-store-paths.json", "certificate.certificate_directory_path[0]"},
      {"72-ntp-write-to-system.json", "ntp.write_to_system"},
      {"73-service-ccm.json", "services"},
      {"74-service-ocm-users.json", "services"},
      {"75-service-ssm-api.json", "services"},
      {"76-release-config-legacy.json", "inbounds[0].type"},
      {"77-v1.6-tun-legacy.json", ""},
      {"78-v1.6-mixed-ss-client.json", "inbounds[0].listen"},
      {"79-v1.6-shadowtls-server.json", "inbounds[0].type"},
      {"80-all-path-fields.json", "log.output"},
      {"81-console-log-debug-tuning.json", ""},
      {"82-cache-file-over-config.json", "experimental.cache_file.path"},
  };
  for (auto [name, field] : cases) {
    SCOPED_TRACE(name);
    const std::string text = readFile(testdata(name));
    ASSERT_FALSE(text.empty());
    Result<ConfigTree> decoded = decodeConfigTree(text);
    if (name.starts_with("41-")) {
      // Holds external_controller twice, as its source does.
      ASSERT_FALSE(decoded);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message();
    }
    Result<ConfigTree> parsed = parseConfig(text);
    if (field.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed);
      const Rejection* rej = findRejection(parsed.error());
      ASSERT_NE(rej, nullptr) << parsed.error().message();
      EXPECT_EQ(rej->field, field) << rej->reason;
    }
  }
}

// A large configuration made of real parts: many outbounds and route rules.
std::string bigConfig(size_t targetBytes, std::string_view lastOutbound) {
  const std::string outbounds[] = {
      readFile(testdata("53-outbound-shadowsocks.json")),
      readFile(testdata("54-outbound-vmess.json")),
      readFile(testdata("56-outbound-tuic.json")),
      readFile(testdata("57-outbound-hysteria2-port-hopping.json")),
  };
  std::vector<std::string> parts;
  for (const std::string& o : outbounds) {
    // The single outbound object of each file.
    size_t open = o.find('[');
    size_t close = o.rfind(']');
    parts.push_back(o.substr(open + 1, close - open - 1));
  }
  std::string s = R"({"log":{"level":"info"},"outbounds":[)";
  for (size_t i = 0; s.size() < targetBytes; ++i) {
    std::string part = parts[i % parts.size()];
    size_t tag = part.find("\"tag\"");
    part.insert(tag, fmt::format("\"x_index\": {}, ", i));
    s += part + ",";
  }
  s += lastOutbound;
  s += R"(],"route":{"rules":[{"domain_suffix":["example.com"],"outbound":"direct"}]}})";
  return s;
}

TEST(PolicyTestdata, LargeConfigurationIsCheckedToTheEnd) {
  std::string ok = bigConfig(kMaxConfigBytes - 4096, R"({"type":"direct","tag":"direct"})");
  ASSERT_LE(ok.size(), kMaxConfigBytes);
  Result<ConfigTree> t = parseConfig(ok);
  ASSERT_TRUE(t) << t.error().message();
  const size_t n = t->root().find("outbounds")->items().size();
  EXPECT_GT(n, 1000u);
  EXPECT_LE(t->allocatedBytes(), 4 * ok.size());

  std::string bad = bigConfig(kMaxConfigBytes - 4096, R"({"type":"Tor"})");
  EXPECT_EQ(outcome(parseConfig(bad)),
            rejected(fmt::format("outbounds[{}].type", n - 1), kTorReason));
}

}  // namespace
}  // namespace kh
