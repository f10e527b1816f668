#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kh::json {
namespace {

using ::testing::HasSubstr;

std::string errorOf(std::string_view text) {
  Result<Value> v = parse(text);
  return v ? std::string("<accepted>") : v.error().message();
}

// ---- Grammar ----

TEST(JsonGrammar, AcceptsValidDocuments) {
  const char* cases[] = {
      "0",
      "-0",
      "1.50",
      "1e400",
      "-1E-2",
      "1E+2",
      "0.0e0",
      "12345678901234567890",
      "true",
      "false",
      "null",
      "\"\"",
      "[]",
      "{}",
      " \t\r\n[ 1 , \"a\" , true,false , null ] \n",
      "{\"a\":{\"b\":[{}, []]}, \"\":0}",
      "{\"k\":1,\"k\":2}",
      "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\\u00e9\"",
      "\"\x7f\"",
      "\"\xE4\xB8\xAD\xE6\x96\x87\"",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(validate(c).has_value()) << validate(c).error().message();
    EXPECT_TRUE(parse(c).has_value());
  }
}

TEST(JsonGrammar, RejectsWithOffsetInMessage) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"   ", "unexpected end of JSON input at offset 3"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"-01", "invalid character '1' after top-level value at offset 2"},
      {"[00]", "invalid character '0' after array element at offset 2"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {"1.", "unexpected end of JSON input at offset 2"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal at offset 3"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"-", "unexpected end of JSON input at offset 1"},
      {"[-]", "invalid character ']' in numeric literal at offset 2"},
      {"1e", "unexpected end of JSON input at offset 2"},
      {"1e+", "unexpected end of JSON input at offset 3"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal at offset 3"},
      {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
      {"-Infinity", "invalid character 'I' in numeric literal at offset 1"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1,,2]", "invalid character ',' looking for beginning of value at offset 3"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[1}", "invalid character '}' after array element at offset 2"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair at offset 6"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"// c\n1", "invalid character '/' looking for beginning of value at offset 0"},
      {"1 /* c */", "invalid character '/' after top-level value at offset 2"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal at offset 2"},
      {std::string("\"\0\"", 3), "invalid character '\\x00' in string literal at offset 1"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal at offset 2"},
      {"\"\\x\"", "invalid character 'x' in string escape code at offset 2"},
      {"\"\\'\"", "invalid character '\\'' in string escape code at offset 2"},
      {"\"\\u12G4\"", "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {"\"\\u00\"", "invalid character '\"' in \\u hexadecimal character escape at offset 5"},
      {"\"abc", "unexpected end of JSON input at offset 4"},
      {"\"abc\\", "unexpected end of JSON input at offset 5"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
      {"[", "unexpected end of JSON input at offset 1"},
      {"{\"a\":", "unexpected end of JSON input at offset 5"},
      {"\xEF\xBB\xBF"
       "1",
       "invalid character '\\xef' looking for beginning of value at offset 0"},
      {"\f1", "invalid character '\\x0c' looking for beginning of value at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(errorOf(c.in), c.message);
    Status st = validate(c.in);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// ---- Tokenizer ----

struct Tok {
  TokenKind kind;
  size_t begin, end;
  std::string text;
  bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << tokenKindName(t.kind) << " [" << t.begin << "," << t.end << ") " << t.text;
}

std::vector<Tok> tokens(std::string_view in) {
  std::vector<Tok> out;
  Tokenizer tz(in);
  for (;;) {
    Result<Token> t = tz.next();
    if (!t) {
      ADD_FAILURE() << t.error().message();
      return out;
    }
    out.push_back({t->kind, t->span.begin, t->span.end, std::string(t->text)});
    if (t->kind == TokenKind::End) return out;
  }
}

TEST(JsonTokenizer, KindsSpansAndText) {
  const std::string in = R"( {"a": [1.50, "x\n", true], "b\u0041": null, "c": {}} )";
  using K = TokenKind;
  const std::vector<Tok> want = {
      {K::BeginObject, 1, 2, "{"}, {K::Key, 2, 5, "a"},           {K::BeginArray, 7, 8, "["},
      {K::Number, 8, 12, "1.50"},  {K::String, 14, 19, "x\n"},    {K::True, 21, 25, "true"},
      {K::EndArray, 25, 26, "]"},  {K::Key, 28, 37, "bA"},        {K::Null, 39, 43, "null"},
      {K::Key, 45, 48, "c"},       {K::BeginObject, 50, 51, "{"}, {K::EndObject, 51, 52, "}"},
      {K::EndObject, 52, 53, "}"}, {K::End, 54, 54, ""},
  };
  EXPECT_EQ(tokens(in), want);
}

TEST(JsonTokenizer, EndAndErrorsAreSticky) {
  Tokenizer done("1");
  ASSERT_EQ(done.next()->kind, TokenKind::Number);
  EXPECT_EQ(done.next()->kind, TokenKind::End);
  EXPECT_EQ(done.next()->kind, TokenKind::End);

  Tokenizer bad("[1 x");
  ASSERT_TRUE(bad.next());
  ASSERT_TRUE(bad.next());
  Result<Token> e1 = bad.next();
  ASSERT_FALSE(e1);
  Result<char> e2 = bad.peek();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error().message(), e2.error().message());
}

TEST(JsonTokenizer, NumberTextIsKeptExactly) {
  for (const char* n : {"1.50", "1e400", "-0", "12345678901234567890", "-0.0E-00", "1E+2"}) {
    SCOPED_TRACE(n);
    const std::string in = std::string("[") + n + "]";
    Tokenizer tz(in);
    ASSERT_TRUE(tz.next());
    Result<Token> t = tz.next();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, TokenKind::Number);
    EXPECT_EQ(t->text, n);
  }
}

TEST(JsonTokenizer, DecodesStrings) {
  struct Case {
    std::string literal;  // between the quotes
    std::string decoded;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u4E2D)", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", fffd + "x"},
      {R"(\ude00)", fffd},
      {R"(\ud800)", fffd},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\ud800\ud83d\ude00)", fffd + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud800)", fffd + fffd},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Each invalid byte becomes one U+FFFD.
      {"\xFF", fffd},
      {"a\x80"
       "b",
       "a" + fffd + "b"},
      {"\xC3(", fffd + "("},
      {"\xE4\xB8", fffd + fffd},
      {"\xC0\x80", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xFF\\n", fffd + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string in = "\"" + c.literal + "\"";
    Tokenizer tz(in);
    Result<Token> t = tz.next();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->kind, TokenKind::String);
    EXPECT_EQ(std::string(t->text), c.decoded);
    EXPECT_EQ(t->span, (Span{0, in.size()}));
  }
}

TEST(JsonTokenizer, PeekSkipsSeparatorsAndCatchesTrailingCommas) {
  // The loop idiom callers use for arrays and objects.
  auto collect = [](std::string_view in) -> Result<std::string> {
    Tokenizer tz(in);
    std::string seen;
    Result<Token> open = tz.next();
    if (!open) return open.error();
    for (;;) {
      Result<char> c = tz.peek();
      if (!c) return c.error();
      if (*c == ']' || *c == '}') break;
      seen += *c;
      if (open->kind == TokenKind::BeginObject) {
        if (!tz.next()) return Error("key failed");
        Result<char> v = tz.peek();
        if (!v) return v.error();
        seen += *v;
      }
      if (!tz.skipValue()) return Error("value failed");
    }
    if (!tz.next()) return Error("close failed");
    Result<char> end = tz.peek();
    if (!end) return end.error();
    if (*end != '\0') return Error("no end");
    return seen;
  };
  EXPECT_EQ(collect("[1, \"a\", [], true]").value_or("err"), "1\"[t");
  EXPECT_EQ(collect("[]").value_or("err"), "");
  EXPECT_EQ(collect("{\"a\" : 1 , \"b\":null}").value_or("err"), "\"1\"n");

  Result<std::string> trailing = collect("[1,]");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(),
            "invalid character ']' looking for beginning of value at offset 3");
  Result<std::string> trailingObj = collect("{\"a\":1,}");
  ASSERT_FALSE(trailingObj);
  EXPECT_THAT(trailingObj.error().message(), HasSubstr("beginning of object key string"));
  EXPECT_FALSE(collect("[1 2]"));
  EXPECT_FALSE(collect("[1"));

  // Peeking twice gives the same byte and consumes nothing.
  Tokenizer tz("[ 7 ]");
  ASSERT_TRUE(tz.next());
  EXPECT_EQ(tz.peek().value_or('?'), '7');
  EXPECT_EQ(tz.peek().value_or('?'), '7');
  EXPECT_EQ(tz.next()->text, "7");
}

TEST(JsonTokenizer, RawValueTakesWholeValues) {
  const std::string in = R"({"a": {"x": [1, 2 ]}, "b" : "s\n", "c":1.50, "d": [] })";
  Tokenizer tz(in);
  ASSERT_EQ(tz.next()->kind, TokenKind::BeginObject);
  std::vector<std::pair<std::string, std::string>> got;
  for (;;) {
    Result<Token> k = tz.next();
    ASSERT_TRUE(k);
    if (k->kind == TokenKind::EndObject) break;
    ASSERT_EQ(k->kind, TokenKind::Key);
    std::string key(k->text);
    Result<std::string_view> raw = tz.rawValue();
    ASSERT_TRUE(raw) << raw.error().message();
    got.emplace_back(key, std::string(*raw));
  }
  EXPECT_EQ(tz.next()->kind, TokenKind::End);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", R"({"x": [1, 2 ]})"}, {"b", R"("s\n")"}, {"c", "1.50"}, {"d", "[]"}};
  EXPECT_EQ(got, want);
}

TEST(JsonTokenizer, SkipValueRefusesKeysAndClosersWithoutConsuming) {
  Tokenizer arr("[ ]");
  ASSERT_TRUE(arr.next());
  EXPECT_FALSE(arr.skipValue());
  EXPECT_EQ(arr.next()->kind, TokenKind::EndArray);

  Tokenizer obj("{\"k\": 1}");
  ASSERT_TRUE(obj.next());
  EXPECT_FALSE(obj.skipValue());
  EXPECT_EQ(obj.next()->kind, TokenKind::Key);
  Result<Span> s = obj.skipValue();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Span{6, 7}));

  // A malformed value inside is reported.
  Tokenizer bad("[{\"a\" 1}]");
  ASSERT_TRUE(bad.next());
  EXPECT_FALSE(bad.skipValue());
}

// ---- Depth ----

std::string nested(size_t depth, bool objects = false) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "0";
  for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonDepth, ThousandAcceptedThousandAndOneRejected) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects);
    Result<Value> ok = parse(nested(kMaxDepth, objects));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(indent(nested(kMaxDepth, objects)));
    const std::string deep = nested(kMaxDepth + 1, objects);
    const size_t openerAt = objects ? 5 * kMaxDepth : kMaxDepth;
    EXPECT_EQ(errorOf(deep),
              "exceeded maximum nesting depth of 1000 at offset " + std::to_string(openerAt));
  }
}

TEST(JsonDepth, VeryDeepInputIsRejectedEverywhere) {
  const std::string deep(100000, '[');
  EXPECT_THAT(errorOf(deep), HasSubstr("exceeded maximum nesting depth"));
  EXPECT_FALSE(indent(deep));
  EXPECT_FALSE(compact(deep));
  Writer w;
  w.raw(deep);
  EXPECT_FALSE(w.ok());
}

TEST(JsonDepth, DeepBuiltTreeIsWrittenComparedAndDestroyedIteratively) {
  constexpr size_t kDepth = 100000;
  Value v = Value::makeArray();
  for (size_t i = 1; i < kDepth; ++i) {
    std::vector<Value> items;
    items.push_back(std::move(v));
    v = Value::makeArray(std::move(items));
  }
  Writer w;
  w.value(v);
  Result<std::string> s = w.finish();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string(kDepth, '[') + std::string(kDepth, ']'));
  EXPECT_TRUE(v == v);
  // v is destroyed here; a recursive destructor would overflow the stack.
}

// ---- Tree ----

TEST(JsonValue, KeepsOrderDuplicatesAndSpans) {
  const std::string in = "{\"b\": 1, \"a\": {\"x\" : [ 1,2 ]}, \"b\": \"two\", \"n\": null}";
  Result<Value> r = parse(in);
  ASSERT_TRUE(r);
  const Value& v = *r;
  ASSERT_TRUE(v.isObject());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "n"}));

  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(v.find("b")->stringValue(), "two");
  EXPECT_EQ(v.find("B"), nullptr);
  EXPECT_TRUE(v.find("n")->isNull());

  const Value* a = v.find("a");
  EXPECT_EQ(a->raw(), "{\"x\" : [ 1,2 ]}");
  EXPECT_EQ(in.substr(a->span().begin, a->span().size()), a->raw());
  EXPECT_EQ(a->find("x")->raw(), "[ 1,2 ]");
  EXPECT_EQ(a->find("x")->items()[1].raw(), "2");
  EXPECT_EQ(v.raw(), in);
  EXPECT_EQ(v.find("b")->raw(), "\"two\"");
}

TEST(JsonValue, AccessorsOfOtherTypesAreEmpty) {
  Value s = Value::makeString("x");
  EXPECT_EQ(s.numberText(), "");
  EXPECT_FALSE(s.boolValue());
  EXPECT_TRUE(s.items().empty());
  EXPECT_EQ(s.find("x"), nullptr);
  EXPECT_EQ(Value::makeNumber("3").stringValue(), "");
  EXPECT_EQ(Value::makeInteger(-42).numberText(), "-42");
}

TEST(JsonValue, EqualityIgnoresLayoutButNotContent) {
  EXPECT_EQ(*parse("{ \"a\" : [1, true] }"), *parse("{\"a\":[1,true]}"));
  EXPECT_FALSE(*parse("[1.0]") == *parse("[1]"));  // numbers compare by text
  EXPECT_FALSE(*parse("{\"a\":1,\"b\":2}") == *parse("{\"b\":2,\"a\":1}"));
  EXPECT_FALSE(*parse("[\"1\"]") == *parse("[1]"));
  EXPECT_FALSE(*parse("[[]]") == *parse("[{}]"));
}

TEST(JsonValue, AssigningFromOwnDescendantIsSafe) {
  Value v = *parse("[[1,[2]],3]");
  Value copy = v;
  v = v.items()[0];
  EXPECT_EQ(v, *parse("[1,[2]]"));
  copy = std::move(copy.items()[0].items()[1]);
  EXPECT_EQ(copy, *parse("[2]"));
}

// ---- Writer ----

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \x7f",
       "\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \x7f\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.out);
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.finish().value_or("err"), c.out);
  }
}

TEST(JsonWriter, BuildsCompactDocumentsInCallOrder) {
  Writer w;
  w.beginObject()
      .key("z")
      .integer(std::numeric_limits<int64_t>::min())
      .key("a")
      .uinteger(std::numeric_limits<uint64_t>::max())
      .key("list")
      .beginArray()
      .boolean(true)
      .boolean(false)
      .null()
      .number("1.50")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("s")
      .string("x")
      .endObject();
  EXPECT_EQ(w.finish().value_or("err"), R"({"z":-9223372036854775808,"a":18446744073709551615,)"
                                        R"("list":[true,false,null,1.50,{},[]],"s":"x"})");
}

TEST(JsonWriter, MisuseIsAStickyError) {
  struct Case {
    const char* name;
    void (*build)(Writer&);
  };
  const Case cases[] = {
      {"value without key", [](Writer& w) { w.beginObject().integer(1).endObject(); }},
      {"key in array", [](Writer& w) { w.beginArray().key("k").endArray(); }},
      {"two keys", [](Writer& w) { w.beginObject().key("a").key("b").null().endObject(); }},
      {"dangling key", [](Writer& w) { w.beginObject().key("a").endObject(); }},
      {"wrong closer", [](Writer& w) { w.beginObject().endArray(); }},
      {"extra closer", [](Writer& w) { w.beginArray().endArray().endArray(); }},
      {"two top-level", [](Writer& w) { w.integer(1).integer(2); }},
      {"bad number", [](Writer& w) { w.number("01"); }},
      {"NaN", [](Writer& w) { w.number("NaN"); }},
      {"unclosed", [](Writer& w) { w.beginArray(); }},
      {"empty", [](Writer&) {}},
      {"bad raw", [](Writer& w) { w.beginArray().raw("[1,]").endArray(); }},
      {"raw with two values", [](Writer& w) { w.raw("1 2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.build(w);
    EXPECT_FALSE(w.finish());
  }

  // Nothing is written after the error, so the text stays a prefix.
  Writer w;
  w.beginArray().integer(1).raw("{\"a\":").integer(2).endArray();
  EXPECT_EQ(w.text(), "[1");
  Status st = w.status();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("unexpected end of JSON input at offset 5"));
}

TEST(JsonWriter, SortedObjectOrdersKeysByBytes) {
  const std::map<std::string, int> ordered = {{"b", 2}, {"a", 1}, {"B", 3}};
  const std::unordered_map<std::string, int> hashed = {
      {"\xC3\xA9", 4}, {"b", 2}, {"a", 1}, {"B", 3}, {"", 0}};
  auto writeInt = [](Writer& w, int n) { w.integer(n); };
  Writer w1;
  w1.sortedObject(ordered, writeInt);
  EXPECT_EQ(w1.finish().value_or("err"), R"({"B":3,"a":1,"b":2})");
  Writer w2;
  w2.beginArray().sortedObject(hashed, writeInt).endArray();
  EXPECT_EQ(w2.finish().value_or("err"), "[{\"\":0,\"B\":3,\"a\":1,\"b\":2,\"\xC3\xA9\":4}]");
}

TEST(JsonWriter, RawIsCompactedWithEscapesAndNumbersKept) {
  struct Case {
    std::string raw;
    std::string out;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1.50 , 1e400 , -0 ] ,\n\t\"b\" : \"x y\" } ",
       R"({"a":[1.50,1e400,-0],"b":"x y"})"},
      {R"("\u0041\n\/")", R"("\u0041\n\/")"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":1,\"a\":2,\"b\":3}"},
      {"\"<\xE2\x80\xA8>&\"", R"("\u003c\u2028\u003e\u0026")"},
      {"{\"<k>\":\"\xFF\"}", R"({"\u003ck\u003e":"\ufffd"})"},
      {"\"\xE4\xB8\xAD\"", "\"\xE4\xB8\xAD\""},
      {"[ [ ] , { } ]", "[[],{}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Writer w;
    w.beginArray().raw(c.raw).raw("0").endArray();
    EXPECT_EQ(w.finish().value_or("err"), "[" + c.out + ",0]");
    EXPECT_EQ(compact(c.raw).value_or("err"), c.out);
  }

  Writer inObject;
  inObject.beginObject().key("cfg").raw(" {\"x\": 1} ").key("n").integer(2).endObject();
  EXPECT_EQ(inObject.finish().value_or("err"), R"({"cfg":{"x":1},"n":2})");
}

TEST(JsonWriter, WritesParsedTreesBack) {
  const std::string in = R"({"a":[1.50,"<\u00e9>",true,null,{}],"b":{"c":-0}})";
  Writer w;
  w.value(*parse(in));
  EXPECT_EQ(w.finish().value_or("err"),
            "{\"a\":[1.50,\"\\u003c\xC3\xA9\\u003e\",true,null,{}],\"b\":{\"c\":-0}}");

  Writer bad;
  bad.value(Value::makeNumber("1."));
  EXPECT_FALSE(bad.ok());
}

// ---- Indent ----

TEST(JsonIndent, FormatsLikeTheCompactInputReadsBack) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {"1.50", "1.50"},
      {R"({"a":1,"b":[1,"x\u0041"],"c":{},"d":[{}]})",
       "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    \"x\\u0041\"\n  ],\n  \"c\": {},\n"
       "  \"d\": [\n    {}\n  ]\n}"},
      {"[ [ ] ,\n{\"k\" :null} ]", "[\n  [],\n  {\n    \"k\": null\n  }\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> out = indent(c.in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.out);
    EXPECT_EQ(compact(*out).value_or("x"), compact(c.in).value_or("y"));
  }
  EXPECT_EQ(indent("{\"a\":[1]}", "\t").value_or("err"), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  Result<std::string> bad = indent("{\"a\":1,}");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("at offset 7"));
}

// ---- Fields ----

struct Options {
  std::string name = "default";
  bool enabled = false;
  int graceMs = -1;
  int64_t big = 0;
  uint32_t port = 0;
  uint64_t huge = 0;
  double ratio = 0.5;
  std::optional<std::string> label;
  std::optional<int> retries;
  std::vector<std::string> tags;
  std::vector<int64_t> ids;
  Raw config;
  Value extra;
};

Status decodeOptions(const Value& v, Options& o) {
  Fields f(v, "Options");
  f.get("name", o.name)
      .get("enabled", o.enabled)
      .get("grace_ms", o.graceMs)
      .get("big", o.big)
      .get("port", o.port)
      .get("huge", o.huge)
      .get("ratio", o.ratio)
      .get("label", o.label)
      .get("retries", o.retries)
      .get("tags", o.tags)
      .get("ids", o.ids)
      .get("config", o.config)
      .get("extra", o.extra);
  return f.status();
}

TEST(JsonFields, DecodesEveryKindOfField) {
  const std::string in = R"({
    "name": "n\u00e9", "enabled": true, "grace_ms": -2147483648,
    "big": -9223372036854775808, "port": 4294967295, "huge": 18446744073709551615,
    "ratio": 1.5e-3, "label": "l", "retries": 3, "tags": ["a", null, "c"],
    "ids": [1, -2], "config": { "x" : [1.50] }, "extra": {"y": 2},
    "unknown": [1, {"z": "ignored"}], "Name": "wrong case"
  })";
  Options o;
  Status st = decodeOptions(*parse(in), o);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(o.name, "n\xC3\xA9");
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.graceMs, std::numeric_limits<int>::min());
  EXPECT_EQ(o.big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(o.port, 4294967295u);
  EXPECT_EQ(o.huge, std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(o.ratio, 0.0015);
  EXPECT_EQ(o.label, "l");
  EXPECT_EQ(o.retries, 3);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(o.ids, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(o.config.text, R"({ "x" : [1.50] })");
  EXPECT_EQ(o.extra, *parse(R"({"y":2})"));
}

TEST(JsonFields, MissingAndNullLeaveDefaults) {
  Options o;
  o.label = "kept";
  Status st =
      decodeOptions(*parse(R"({"name": null, "label": null, "config": null, "ids": null})"), o);
  ASSERT_TRUE(st);
  EXPECT_EQ(o.name, "default");
  EXPECT_EQ(o.graceMs, -1);
  EXPECT_EQ(o.ratio, 0.5);
  EXPECT_EQ(o.label, "kept");
  EXPECT_FALSE(o.retries.has_value());
  EXPECT_TRUE(o.config.empty());
  EXPECT_TRUE(o.extra.isNull());
}

TEST(JsonFields, ErrorsNameTheMember) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {R"({"grace_ms": "5"})", R"(Options: member "grace_ms": want integer, got string)"},
      {R"({"grace_ms": 1.5})", R"(Options: member "grace_ms": want integer, got number 1.5)"},
      {R"({"grace_ms": 1e3})", R"(Options: member "grace_ms": want integer, got number 1e3)"},
      {R"({"grace_ms": 1.0})", R"(Options: member "grace_ms": want integer, got number 1.0)"},
      {R"({"grace_ms": 2147483648})",
       R"(Options: member "grace_ms": number 2147483648 out of range for int32)"},
      {R"({"grace_ms": -2147483649})",
       R"(Options: member "grace_ms": number -2147483649 out of range for int32)"},
      {R"({"big": 9223372036854775808})",
       R"(Options: member "big": number 9223372036854775808 out of range for int64)"},
      {R"({"port": -1})", R"(Options: member "port": number -1 out of range for uint32)"},
      {R"({"port": 4294967296})",
       R"(Options: member "port": number 4294967296 out of range for uint32)"},
      {R"({"huge": 18446744073709551616})",
       R"(Options: member "huge": number 18446744073709551616 out of range for uint64)"},
      {R"({"huge": 123456789012345678901234567890})",
       R"(Options: member "huge": number 123456789012345678901234567890 out of range for uint64)"},
      {R"({"ratio": 1e400})", R"(Options: member "ratio": number 1e400 out of range for float64)"},
      {R"({"ratio": "1"})", R"(Options: member "ratio": want number, got string)"},
      {R"({"enabled": 1})", R"(Options: member "enabled": want boolean, got number)"},
      {R"({"name": ["x"]})", R"(Options: member "name": want string, got array)"},
      {R"({"label": 5})", R"(Options: member "label": want string, got number)"},
      {R"({"tags": "a"})", R"(Options: member "tags": want array, got string)"},
      {R"({"tags": ["a", 2]})", R"(Options: member "tags": element 1: want string, got number)"},
      {R"({"ids": [1, 2.5]})", R"(Options: member "ids": element 1: want integer, got number 2.5)"},
      // The first error wins.
      {R"({"enabled": 1, "grace_ms": "x"})",
       R"(Options: member "enabled": want boolean, got number)"},
      {R"([1])", "Options: want object, got array"},
      {R"("s")", "Options: want object, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Options o;
    Status st = decodeOptions(*parse(c.in), o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(JsonFields, NumberEdges) {
  struct Case {
    std::string num;
    double want;
  };
  const Case doubles[] = {{"-0", -0.0},
                          {"1e-400", 0.0},
                          {"-1e-400", -0.0},
                          {"0.000000000000000000001e-310", 0.0},
                          {"12345678901234567890", 1.2345678901234567e19}};
  for (const Case& c : doubles) {
    SCOPED_TRACE(c.num);
    double d = 7;
    Status st = decode(*parse(c.num), d);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(d, c.want);
    EXPECT_EQ(std::signbit(d), std::signbit(c.want));
  }
  uint64_t u = 9;
  EXPECT_TRUE(decode(*parse("-0"), u));
  EXPECT_EQ(u, 0u);
  uint16_t small = 0;
  EXPECT_EQ(decode(*parse("65536"), small).error().message(),
            "number 65536 out of range for uint16");
}

TEST(JsonFields, NestedRecordsThroughWith) {
  const Value v = *parse(R"({"inner": {"port": "x"}, "other": {"port": 1}})");
  Fields f(v, "Outer");
  uint32_t port = 0;
  f.with("other", [&](const Value& inner) {
    Fields g(inner, "Inner");
    g.get("port", port);
    return g.status();
  });
  ASSERT_TRUE(f.status());
  EXPECT_EQ(port, 1u);
  f.with("inner", [&](const Value& inner) {
    Fields g(inner, "Inner");
    g.get("port", port);
    return g.status();
  });
  ASSERT_FALSE(f.status());
  EXPECT_EQ(f.status().error().message(),
            R"(Outer: member "inner": Inner: member "port": want integer, got string)");
  EXPECT_TRUE(f.has("other"));
  EXPECT_FALSE(f.has("missing"));
}

TEST(JsonFields, RawOfBuiltValueIsWritten) {
  Raw r;
  ASSERT_TRUE(decode(Value::makeArray({Value::makeString("<"), Value::makeInteger(1)}), r));
  EXPECT_EQ(r.text, R"(["\u003c",1])");
}

}  // namespace
}  // namespace kh::json
