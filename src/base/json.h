// JSON for configuration and protocol messages. Hand-written rather than a
// library so that number text and the raw bytes of any value pass through
// untouched: numbers are never converted unless a caller asks for one.
//
// Grammar is strict RFC 8259. Nesting is limited to kMaxDepth containers.
// Inside strings, invalid UTF-8 bytes and lone surrogate escapes decode to
// U+FFFD (one per invalid byte); the writer never emits invalid UTF-8.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kh::json {

// Deepest accepted nesting of arrays and objects: 1000 open containers are
// fine, the 1001st is an error.
inline constexpr size_t kMaxDepth = 1000;

// A byte range [begin, end) in the parsed text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end - begin; }
  bool operator==(const Span&) const = default;
};

enum class TokenKind : uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,  // a string in object key position
  String,
  Number,
  True,
  False,
  Null,
  End,  // end of input after one complete value
};

std::string_view tokenKindName(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::End;
  Span span;
  // Key and String: the decoded text, which may live in the tokenizer's
  // scratch buffer and is valid until its next call. Number: the exact text.
  // Others: the token's own bytes.
  std::string_view text;
};

// Pull tokenizer over text the caller keeps alive. Grammar is checked as it
// goes; the first error is sticky and returned by every later call.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input) : in_(input) {}

  Result<Token> next();

  // The first byte of the next token, after whitespace and any pending ',' or
  // ':', without consuming the token. 0 at the clean end of input. A byte the
  // grammar does not allow there is an error, so "while peek is neither ']'
  // nor '}'" loops never accept a trailing comma.
  Result<char> peek();

  // Consumes the next whole value (which must be in value position, not a
  // key or a closer) and returns its span or exact text.
  Result<Span> skipValue();
  Result<std::string_view> rawValue();

  size_t depth() const { return depth_; }
  size_t offset() const { return pos_; }
  std::string_view input() const { return in_; }

 private:
  enum class State : uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose, Done };
  static constexpr int kEnd = 256;
  static constexpr int kFailed = -1;

  int prepare();
  bool scanString(Token& t);
  bool scanNumber(Token& t);
  bool scanLiteral(Token& t, std::string_view word, TokenKind kind);
  void valueDone() { state_ = depth_ == 0 ? State::Done : State::CommaOrClose; }
  bool fail(std::string what, size_t at);
  bool failChar(std::string_view context, size_t at);
  bool failEof();

  std::string_view in_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  State state_ = State::Value;
  std::bitset<kMaxDepth> isObject_;
  std::optional<Error> err_;
  std::string scratch_;
};

// A document tree. Objects keep their members in input order, duplicates
// included. Values from parse() remember where they came from.
class Value {
 public:
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();  // iterative: a deep tree does not recurse

  static Value makeNull() { return Value(); }
  static Value makeBool(bool b);
  // The text must be a JSON number; Writer rejects one that is not.
  static Value makeNumber(std::string text);
  static Value makeInteger(int64_t n);
  static Value makeString(std::string s);
  static Value makeArray(std::vector<Value> items = {});
  static Value makeObject(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isBool() const { return type_ == Type::Bool; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isString() const { return type_ == Type::String; }
  bool isArray() const { return type_ == Type::Array; }
  bool isObject() const { return type_ == Type::Object; }

  // Accessors of another type's data give false / empty.
  bool boolValue() const { return type_ == Type::Bool && bool_; }
  const std::string& numberText() const { return type_ == Type::Number ? text_ : empty(); }
  const std::string& stringValue() const { return type_ == Type::String ? text_ : empty(); }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  size_t size() const { return type_ == Type::Array ? items_.size() : members_.size(); }

  // The last member with exactly this key, or null.
  const Value* find(std::string_view key) const;

  // Where a parsed value lies in its source text; raw() views that text, so
  // it is valid only while the source is. Both are empty for built values.
  Span span() const { return {begin_, begin_ + raw_.size()}; }
  std::string_view raw() const { return raw_; }

  // Equal content; spans and source are not compared. Numbers compare by text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class TreeBuilder;
  static const std::string& empty();

  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0;
  std::string_view raw_;
};

std::string_view typeName(Value::Type t);

// Exactly one value with optional whitespace around it.
Result<Value> parse(std::string_view text);

// Checks text for one valid value without building anything.
Status validate(std::string_view text);

// True if text is exactly one JSON number.
bool isNumberText(std::string_view text);

// Appends s as a quoted string with the writer's escaping.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Compact JSON builder. Commas and colons are automatic. Misuse (a value
// without a key inside an object, an unbalanced end, invalid raw text, a
// number that is not one) sets a sticky error reported by status()/finish();
// nothing after the error is written.
//
// Strings are escaped with HTML safety: quote, backslash, \n \r \t, other
// bytes below 0x20 as \u00xx, < > & as \u003c \u003e \u0026, U+2028 U+2029 as
// \u2028 \u2029, and each invalid UTF-8 byte as \ufffd.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(std::string_view text);
  Writer& integer(int64_t n);
  Writer& uinteger(uint64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // One JSON value, compacted: whitespace between tokens goes, numbers,
  // escapes and member order stay; < > & U+2028 U+2029 and invalid UTF-8 in
  // its strings are escaped as above.
  Writer& raw(std::string_view rawJson);
  // The text of a value another Writer finished, appended as it stands: it
  // is valid and compact already, and checking it again would tokenize it
  // twice on every reply.
  Writer& finished(std::string_view finishedJson);
  Writer& value(const Value& v);

  // An object whose members are the entries of a keyed collection, written
  // in byte order of their keys; writeValue(Writer&, const Mapped&) writes
  // each value.
  template <class Map, class F>
  Writer& sortedObject(const Map& m, F&& writeValue);

  bool ok() const { return !err_.has_value(); }
  Status status() const;
  // The text once exactly one complete value has been written.
  Result<std::string> finish();
  // What has been written so far.
  std::string_view text() const { return out_; }

 private:
  bool beforeValue();
  void afterValue();
  void setError(std::string msg);

  std::string out_;
  std::vector<bool> stack_;  // true for an object
  bool first_ = true;        // no element yet in the open container
  bool afterKey_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

template <class Map, class F>
Writer& Writer::sortedObject(const Map& m, F&& writeValue) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  beginObject();
  for (const auto* e : entries) {
    if (!ok()) break;
    key(e->first);
    writeValue(*this, e->second);
  }
  return endObject();
}

// Compact form of one JSON value, as Writer::raw writes it.
Result<std::string> compact(std::string_view json);

// Pretty form of one JSON value: a newline and one indentUnit per level after
// '{', '[' and ',', ": " after keys, empty containers kept as {} and []. The
// bytes of strings and numbers are copied unchanged.
Result<std::string> indent(std::string_view json, std::string_view indentUnit = "  ");

// ---- Decoding into records ----

// The exact source text of a value.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

// decode(v, out): converts one value, or an error without a member name such
// as "want integer, got string". JSON null leaves out unchanged.
Status decode(const Value& v, std::string& out);
Status decode(const Value& v, bool& out);
Status decode(const Value& v, double& out);
Status decode(const Value& v, Raw& out);
Status decode(const Value& v, Value& out);

namespace detail {
// Range-checked integer from number text: fractions, exponents and values
// outside [min, max] of a bits-wide integer are errors.
Status decodeInteger(const Value& v, bool isSigned, int bits, int64_t& s, uint64_t& u);
Error elementError(size_t index, const Error& e);
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Status decode(const Value& v, T& out) {
  if (v.isNull()) return {};
  int64_t s = 0;
  uint64_t u = 0;
  if (Status st = detail::decodeInteger(v, std::is_signed_v<T>, int(sizeof(T) * 8), s, u); !st)
    return st;
  if constexpr (std::is_signed_v<T>)
    out = static_cast<T>(s);
  else
    out = static_cast<T>(u);
  return {};
}

template <class T>
Status decode(const Value& v, std::optional<T>& out) {
  if (v.isNull()) return {};
  T tmp{};
  if (Status st = decode(v, tmp); !st) return st;
  out = std::move(tmp);
  return {};
}

// Null elements decode to T{}.
template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  if (v.isNull()) return {};
  if (!v.isArray()) return Error(std::string("want array, got ") + std::string(typeName(v.type())));
  std::vector<T> tmp;
  tmp.reserve(v.items().size());
  for (size_t i = 0; i < v.items().size(); ++i) {
    tmp.emplace_back();
    if (Status st = decode(v.items()[i], tmp.back()); !st)
      return detail::elementError(i, st.error());
  }
  out = std::move(tmp);
  return {};
}

// Binds the members of an object to a record's fields:
//   Fields f(v, "Options");
//   f.get("grace_ms", out.graceMs).get("config", out.configRaw);
//   return f.status();
// Unknown members are ignored; missing or null members leave the target as
// it was; key match is exact. The first error wins and names the member:
//   Options: member "grace_ms": want integer, got string
class Fields {
 public:
  Fields(const Value& v, std::string_view record);

  template <class T>
  Fields& get(std::string_view key, T& out) {
    if (const Value* m = present(key)) note(key, decode(*m, out));
    return *this;
  }
  // For nested records: fn(const Value&) -> Status, called for a present,
  // non-null member.
  template <class F>
  Fields& with(std::string_view key, F&& fn) {
    if (const Value* m = present(key)) note(key, fn(*m));
    return *this;
  }

  // The member, null included; nullptr if missing or not an object.
  const Value* member(std::string_view key) const;
  bool has(std::string_view key) const;  // present and not null
  Status status() const;

 private:
  const Value* present(std::string_view key) const;
  void note(std::string_view key, const Status& st);

  const Value* obj_ = nullptr;
  std::string record_;
  std::optional<Error> err_;
};

}  // namespace kh::json
