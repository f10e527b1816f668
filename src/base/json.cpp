#include "base/json.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/utf.h"

namespace kh::json {

namespace {

struct ByteClasses {
  std::array<bool, 256> space{};
  // Bytes a string can hold as they are: printable ASCII but quote and backslash.
  std::array<bool, 256> plain{};
};

constexpr ByteClasses kClasses = [] {
  ByteClasses c{};
  for (char s : {' ', '\t', '\n', '\r'}) c.space[static_cast<unsigned char>(s)] = true;
  for (int b = 0x20; b < 0x80; ++b) c.plain[b] = b != '"' && b != '\\';
  return c;
}();

inline unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool startsValue(unsigned char c) {
  switch (c) {
    case '{':
    case '[':
    case '"':
    case '-':
    case 't':
    case 'f':
    case 'n':
      return true;
    default:
      return isDigit(c);
  }
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit, or -1.
int32_t hex4(const unsigned char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string describeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// End of the number starting at p, or npos if there is none.
size_t numberEnd(std::string_view s, size_t p) {
  const size_t n = s.size();
  auto digit = [&](size_t i) { return i < n && isDigit(byteAt(s, i)); };
  if (p < n && s[p] == '-') ++p;
  if (!digit(p)) return std::string_view::npos;
  if (s[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < n && s[p] == '.') {
    if (!digit(++p)) return std::string_view::npos;
    while (digit(p)) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (!digit(p)) return std::string_view::npos;
    while (digit(p)) ++p;
  }
  return p;
}

}  // namespace

std::string_view tokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::BeginObject:
      return "begin object";
    case TokenKind::EndObject:
      return "end object";
    case TokenKind::BeginArray:
      return "begin array";
    case TokenKind::EndArray:
      return "end array";
    case TokenKind::Key:
      return "key";
    case TokenKind::String:
      return "string";
    case TokenKind::Number:
      return "number";
    case TokenKind::True:
      return "true";
    case TokenKind::False:
      return "false";
    case TokenKind::Null:
      return "null";
    case TokenKind::End:
      return "end of input";
  }
  return "?";
}

// ---- Tokenizer ----

bool Tokenizer::fail(std::string what, size_t at) {
  err_ = Error(fmt::format("{} at offset {}", what, at));
  return false;
}

bool Tokenizer::failChar(std::string_view context, size_t at) {
  return fail(fmt::format("invalid character {} {}", describeChar(byteAt(in_, at)), context), at);
}

bool Tokenizer::failEof() { return fail("unexpected end of JSON input", in_.size()); }

int Tokenizer::prepare() {
  if (err_) return kFailed;
  const size_t n = in_.size();
  for (;;) {
    while (pos_ < n && kClasses.space[byteAt(in_, pos_)]) ++pos_;
    if (pos_ == n) {
      if (state_ == State::Done) return kEnd;
      failEof();
      return kFailed;
    }
    const unsigned char c = byteAt(in_, pos_);
    switch (state_) {
      case State::ValueOrClose:
        if (c == ']') return c;
        [[fallthrough]];
      case State::Value:
        if (startsValue(c)) return c;
        failChar("looking for beginning of value", pos_);
        return kFailed;
      case State::KeyOrClose:
        if (c == '}') return c;
        [[fallthrough]];
      case State::Key:
        if (c == '"') return c;
        failChar("looking for beginning of object key string", pos_);
        return kFailed;
      case State::Colon:
        if (c == ':') {
          ++pos_;
          state_ = State::Value;
          continue;
        }
        failChar("after object key", pos_);
        return kFailed;
      case State::CommaOrClose: {
        const bool obj = isObject_[depth_ - 1];
        if (c == ',') {
          ++pos_;
          state_ = obj ? State::Key : State::Value;
          continue;
        }
        if (obj ? c == '}' : c == ']') return c;
        failChar(obj ? "after object key:value pair" : "after array element", pos_);
        return kFailed;
      }
      case State::Done:
        failChar("after top-level value", pos_);
        return kFailed;
    }
  }
}

Result<char> Tokenizer::peek() {
  const int c = prepare();
  if (c == kFailed) return *err_;
  return c == kEnd ? '\0' : static_cast<char>(c);
}

Result<Token> Tokenizer::next() {
  const int c = prepare();
  if (c == kFailed) return *err_;
  Token t;
  const size_t start = pos_;
  switch (c) {
    case kEnd:
      t.kind = TokenKind::End;
      t.span = {pos_, pos_};
      return t;
    case '{':
    case '[':
      if (depth_ == kMaxDepth) {
        fail(fmt::format("exceeded maximum nesting depth of {}", kMaxDepth), start);
        return *err_;
      }
      isObject_[depth_++] = c == '{';
      ++pos_;
      state_ = c == '{' ? State::KeyOrClose : State::ValueOrClose;
      t.kind = c == '{' ? TokenKind::BeginObject : TokenKind::BeginArray;
      break;
    case '}':
    case ']':
      --depth_;
      ++pos_;
      valueDone();
      t.kind = c == '}' ? TokenKind::EndObject : TokenKind::EndArray;
      break;
    case '"': {
      const bool isKey = state_ == State::Key || state_ == State::KeyOrClose;
      if (!scanString(t)) return *err_;
      if (isKey) {
        t.kind = TokenKind::Key;
        state_ = State::Colon;
      } else {
        t.kind = TokenKind::String;
        valueDone();
      }
      return t;
    }
    case 't':
      if (!scanLiteral(t, "true", TokenKind::True)) return *err_;
      break;
    case 'f':
      if (!scanLiteral(t, "false", TokenKind::False)) return *err_;
      break;
    case 'n':
      if (!scanLiteral(t, "null", TokenKind::Null)) return *err_;
      break;
    default:
      if (!scanNumber(t)) return *err_;
      break;
  }
  t.span = {start, pos_};
  t.text = in_.substr(start, pos_ - start);
  return t;
}

bool Tokenizer::scanLiteral(Token& t, std::string_view word, TokenKind kind) {
  for (size_t i = 1; i < word.size(); ++i) {
    const size_t at = pos_ + i;
    if (at >= in_.size()) return failEof();
    if (in_[at] != word[i])
      return failChar(fmt::format("in literal {} (expecting '{}')", word, word[i]), at);
  }
  pos_ += word.size();
  t.kind = kind;
  valueDone();
  return true;
}

bool Tokenizer::scanNumber(Token& t) {
  const size_t n = in_.size();
  size_t p = pos_;
  auto digit = [&](size_t i) { return i < n && isDigit(byteAt(in_, i)); };
  if (in_[p] == '-') {
    if (++p == n) return failEof();
    if (!digit(p)) return failChar("in numeric literal", p);
  }
  if (in_[p] == '0') {
    ++p;
  } else {
    while (digit(p)) ++p;
  }
  if (p < n && in_[p] == '.') {
    if (++p == n) return failEof();
    if (!digit(p)) return failChar("after decimal point in numeric literal", p);
    while (digit(p)) ++p;
  }
  if (p < n && (in_[p] == 'e' || in_[p] == 'E')) {
    if (++p < n && (in_[p] == '+' || in_[p] == '-')) ++p;
    if (p == n) return failEof();
    if (!digit(p)) return failChar("in exponent of numeric literal", p);
    while (digit(p)) ++p;
  }
  pos_ = p;
  t.kind = TokenKind::Number;
  valueDone();
  return true;
}

bool Tokenizer::scanString(Token& t) {
  const size_t start = pos_;
  const auto* base = reinterpret_cast<const unsigned char*>(in_.data());
  const auto* end = base + in_.size();
  const auto* p = base + start + 1;
  auto offsetOf = [&](const unsigned char* q) { return static_cast<size_t>(q - base); };

  // Without escapes or bad UTF-8 the text is a view of the input.
  for (;;) {
    while (p < end && kClasses.plain[*p]) ++p;
    if (p == end) return failEof();
    if (*p < 0x80) break;
    const size_t len = utf8SeqLen(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
    if (len == 0) break;
    p += len;
  }
  if (*p == '"') {
    t.text = in_.substr(start + 1, offsetOf(p) - start - 1);
    pos_ = offsetOf(p) + 1;
    t.span = {start, pos_};
    return true;
  }

  scratch_.assign(in_.data() + start + 1, offsetOf(p) - start - 1);
  for (;;) {
    const auto* run = p;
    while (p < end && kClasses.plain[*p]) ++p;
    scratch_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) return failEof();
    const unsigned char c = *p;
    if (c == '"') break;
    if (c >= 0x80) {
      const size_t len = utf8SeqLen(
          std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
      if (len == 0) {
        scratch_ += kReplacementUtf8;
        ++p;
      } else {
        scratch_.append(reinterpret_cast<const char*>(p), len);
        p += len;
      }
      continue;
    }
    if (c < 0x20) return failChar("in string literal", offsetOf(p));
    // A backslash.
    if (p + 1 == end) return failEof();
    char simple = 0;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        simple = static_cast<char>(p[1]);
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return failChar("in string escape code", offsetOf(p + 1));
    }
    if (simple) {
      scratch_ += simple;
      p += 2;
      continue;
    }
    for (int i = 2; i < 6; ++i) {
      if (p + i >= end) return failEof();
      if (hexValue(p[i]) < 0)
        return failChar("in \\u hexadecimal character escape", offsetOf(p + i));
    }
    uint32_t cp = static_cast<uint32_t>(hex4(p + 2));
    p += 6;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs only with an immediately following low one;
      // otherwise it stands alone and the next escape is read on its own.
      int32_t lo = -1;
      if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') lo = hex4(p + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        p += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    appendUtf8(scratch_, cp);
  }
  t.text = scratch_;
  pos_ = offsetOf(p) + 1;
  t.span = {start, pos_};
  return true;
}

Result<Span> Tokenizer::skipValue() {
  const int c = prepare();
  if (c == kFailed) return *err_;
  if (c == kEnd || c == ']' || c == '}' || state_ == State::Key || state_ == State::KeyOrClose)
    return Error(fmt::format("no value to take at offset {}", pos_));
  const size_t base = depth_;
  const size_t begin = pos_;
  for (;;) {
    Result<Token> t = next();
    if (!t) return t.error();
    if (depth_ == base) return Span{begin, t->span.end};
  }
}

Result<std::string_view> Tokenizer::rawValue() {
  Result<Span> s = skipValue();
  if (!s) return s.error();
  return in_.substr(s->begin, s->size());
}

// ---- Value ----

Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  // o may live inside this tree: take it whole before the old content goes.
  Value tmp(std::move(o));
  std::swap(type_, tmp.type_);
  std::swap(bool_, tmp.bool_);
  text_.swap(tmp.text_);
  items_.swap(tmp.items_);
  members_.swap(tmp.members_);
  std::swap(begin_, tmp.begin_);
  std::swap(raw_, tmp.raw_);
  return *this;
}

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Containers are moved to a worklist before they die, so no destructor
  // below this one has children left to recurse into.
  std::vector<Value> pending;
  auto drain = [&pending](Value& v) {
    for (Value& c : v.items_)
      if (!c.items_.empty() || !c.members_.empty()) pending.push_back(std::move(c));
    for (Member& m : v.members_)
      if (!m.second.items_.empty() || !m.second.members_.empty())
        pending.push_back(std::move(m.second));
    v.items_.clear();
    v.members_.clear();
  };
  drain(*this);
  while (!pending.empty()) {
    Value v(std::move(pending.back()));
    pending.pop_back();
    drain(v);
  }
}

const std::string& Value::empty() {
  static const std::string e;
  return e;
}

Value Value::makeBool(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}

Value Value::makeNumber(std::string text) {
  Value v;
  v.type_ = Type::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::makeInteger(int64_t n) { return makeNumber(std::to_string(n)); }

Value Value::makeString(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::makeArray(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::makeObject(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type_ != y->type_) return false;
    switch (x->type_) {
      case Value::Type::Null:
        break;
      case Value::Type::Bool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Value::Type::Number:
      case Value::Type::String:
        if (x->text_ != y->text_) return false;
        break;
      case Value::Type::Array:
        if (x->items_.size() != y->items_.size()) return false;
        for (size_t i = 0; i < x->items_.size(); ++i)
          todo.emplace_back(&x->items_[i], &y->items_[i]);
        break;
      case Value::Type::Object:
        if (x->members_.size() != y->members_.size()) return false;
        for (size_t i = 0; i < x->members_.size(); ++i) {
          if (x->members_[i].first != y->members_[i].first) return false;
          todo.emplace_back(&x->members_[i].second, &y->members_[i].second);
        }
        break;
    }
  }
  return true;
}

std::string_view typeName(Value::Type t) {
  switch (t) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "boolean";
    case Value::Type::Number:
      return "number";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Object:
      return "object";
  }
  return "?";
}

// Builds a tree from tokens with an explicit stack of open containers; the
// tokenizer bounds its depth.
class TreeBuilder {
 public:
  static Result<Value> build(std::string_view text) {
    Tokenizer tz(text);
    Value root;
    std::vector<Value*> open;
    std::string key;
    for (;;) {
      Result<Token> r = tz.next();
      if (!r) return r.error();
      const Token& t = *r;
      switch (t.kind) {
        case TokenKind::End:
          return root;
        case TokenKind::Key:
          key.assign(t.text);
          continue;
        case TokenKind::EndObject:
        case TokenKind::EndArray: {
          Value* v = open.back();
          open.pop_back();
          v->raw_ = text.substr(v->begin_, t.span.end - v->begin_);
          continue;
        }
        default:
          break;
      }
      Value* slot = &root;
      if (!open.empty()) {
        Value* parent = open.back();
        if (parent->type_ == Value::Type::Array) {
          slot = &parent->items_.emplace_back();
        } else {
          slot = &parent->members_.emplace_back(std::exchange(key, {}), Value()).second;
        }
      }
      slot->begin_ = t.span.begin;
      switch (t.kind) {
        case TokenKind::BeginObject:
          slot->type_ = Value::Type::Object;
          open.push_back(slot);
          continue;
        case TokenKind::BeginArray:
          slot->type_ = Value::Type::Array;
          open.push_back(slot);
          continue;
        case TokenKind::String:
          slot->type_ = Value::Type::String;
          slot->text_.assign(t.text);
          break;
        case TokenKind::Number:
          slot->type_ = Value::Type::Number;
          slot->text_.assign(t.text);
          break;
        case TokenKind::True:
        case TokenKind::False:
          slot->type_ = Value::Type::Bool;
          slot->bool_ = t.kind == TokenKind::True;
          break;
        default:
          break;
      }
      slot->raw_ = text.substr(t.span.begin, t.span.size());
    }
  }
};

Result<Value> parse(std::string_view text) { return TreeBuilder::build(text); }

Status validate(std::string_view text) {
  Tokenizer tz(text);
  for (;;) {
    Result<Token> t = tz.next();
    if (!t) return t.error();
    if (t->kind == TokenKind::End) return {};
  }
}

bool isNumberText(std::string_view text) { return numberEnd(text, 0) == text.size(); }

}  // namespace kh::json
