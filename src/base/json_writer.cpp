#include <fmt/format.h>

#include <array>

#include "base/json.h"
#include "base/utf.h"

namespace kh::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that need an escape in output strings.
constexpr std::array<bool, 128> kNeedsEscape = [] {
  std::array<bool, 128> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

void appendAsciiEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

// Handles a byte >= 0x80 at s[i]: appends it (escaped if need be) and returns
// how many bytes it consumed.
size_t appendNonAscii(std::string& out, std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  const size_t len =
      utf8SeqLen(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
  if (len == 0) {
    out += "\\ufffd";
    return 1;
  }
  // U+2028 and U+2029 end lines in JavaScript.
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.data() + i, len);
  }
  return len;
}

// Copies an already valid quoted string token, keeping its escapes but
// escaping what the writer would for HTML safety.
void appendRawString(std::string& out, std::string_view quoted) {
  size_t i = 0;
  const size_t n = quoted.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(quoted[i]);
    if (b == '\\') {
      out.append(quoted.data() + i, 2);
      i += 2;
    } else if (b == '<' || b == '>' || b == '&') {
      appendAsciiEscape(out, b);
      ++i;
    } else if (b >= 0x80) {
      i += appendNonAscii(out, quoted, i);
    } else {
      out += static_cast<char>(b);
      ++i;
    }
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 && !kNeedsEscape[b]) {
      ++i;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (b < 0x80) {
      appendAsciiEscape(out, b);
      ++i;
    } else {
      i += appendNonAscii(out, s, i);
    }
    start = i;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// ---- Writer ----

void Writer::setError(std::string msg) {
  if (!err_) err_ = Error("json writer: " + std::move(msg));
}

bool Writer::beforeValue() {
  if (err_) return false;
  if (stack_.empty()) {
    if (done_) {
      setError("a second top-level value");
      return false;
    }
    return true;
  }
  if (stack_.back()) {
    if (!afterKey_) {
      setError("a value inside an object needs a key first");
      return false;
    }
    return true;
  }
  if (!first_) out_ += ',';
  return true;
}

void Writer::afterValue() {
  first_ = false;
  afterKey_ = false;
  if (stack_.empty()) done_ = true;
}

Writer& Writer::beginObject() {
  if (!beforeValue()) return *this;
  out_ += '{';
  stack_.push_back(true);
  first_ = true;
  afterKey_ = false;
  return *this;
}

Writer& Writer::beginArray() {
  if (!beforeValue()) return *this;
  out_ += '[';
  stack_.push_back(false);
  first_ = true;
  afterKey_ = false;
  return *this;
}

Writer& Writer::endObject() {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back() || afterKey_) {
    setError(afterKey_ ? "endObject after a key without its value" : "endObject without an object");
    return *this;
  }
  out_ += '}';
  stack_.pop_back();
  afterValue();
  return *this;
}

Writer& Writer::endArray() {
  if (err_) return *this;
  if (stack_.empty() || stack_.back()) {
    setError("endArray without an array");
    return *this;
  }
  out_ += ']';
  stack_.pop_back();
  afterValue();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back() || afterKey_) {
    setError(afterKey_ ? "two keys in a row" : "a key outside an object");
    return *this;
  }
  if (!first_) out_ += ',';
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (!beforeValue()) return *this;
  appendQuoted(out_, s);
  afterValue();
  return *this;
}

Writer& Writer::number(std::string_view text) {
  if (err_) return *this;
  if (!isNumberText(text)) {
    setError(fmt::format("{} is not a JSON number", quote(text)));
    return *this;
  }
  if (!beforeValue()) return *this;
  out_ += text;
  afterValue();
  return *this;
}

Writer& Writer::integer(int64_t n) {
  if (!beforeValue()) return *this;
  fmt::format_to(std::back_inserter(out_), "{}", n);
  afterValue();
  return *this;
}

Writer& Writer::uinteger(uint64_t n) {
  if (!beforeValue()) return *this;
  fmt::format_to(std::back_inserter(out_), "{}", n);
  afterValue();
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (!beforeValue()) return *this;
  out_ += b ? "true" : "false";
  afterValue();
  return *this;
}

Writer& Writer::null() {
  if (!beforeValue()) return *this;
  out_ += "null";
  afterValue();
  return *this;
}

Writer& Writer::finished(std::string_view finishedJson) {
  if (!beforeValue()) return *this;
  out_ += finishedJson;
  afterValue();
  return *this;
}

Writer& Writer::raw(std::string_view rawJson) {
  if (err_) return *this;
  // Checked whole first so that nothing of an invalid value is written.
  if (Status st = validate(rawJson); !st) {
    err_ = st.error().wrap("json writer: raw value: ");
    return *this;
  }
  if (!beforeValue()) return *this;
  Tokenizer tz(rawJson);
  bool needComma = false;  // a complete element precedes inside the raw value
  for (;;) {
    Result<Token> r = tz.next();
    if (!r || r->kind == TokenKind::End) break;
    const Token& t = *r;
    switch (t.kind) {
      case TokenKind::EndObject:
      case TokenKind::EndArray:
        out_ += t.kind == TokenKind::EndObject ? '}' : ']';
        needComma = true;
        continue;
      default:
        break;
    }
    if (needComma) out_ += ',';
    const std::string_view src = rawJson.substr(t.span.begin, t.span.size());
    switch (t.kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        out_ += src;
        needComma = false;
        break;
      case TokenKind::Key:
        appendRawString(out_, src);
        out_ += ':';
        needComma = false;
        break;
      case TokenKind::String:
        appendRawString(out_, src);
        needComma = true;
        break;
      default:
        out_ += src;
        needComma = true;
        break;
    }
  }
  afterValue();
  return *this;
}

Writer& Writer::value(const Value& v) {
  // Iterative so that a deep built tree cannot exhaust the stack.
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> frames;
  auto open = [&](const Value& x) {
    switch (x.type()) {
      case Value::Type::Null:
        null();
        break;
      case Value::Type::Bool:
        boolean(x.boolValue());
        break;
      case Value::Type::Number:
        number(x.numberText());
        break;
      case Value::Type::String:
        string(x.stringValue());
        break;
      case Value::Type::Array:
        beginArray();
        frames.push_back({&x, 0});
        break;
      case Value::Type::Object:
        beginObject();
        frames.push_back({&x, 0});
        break;
    }
  };
  open(v);
  while (!frames.empty() && ok()) {
    Frame& f = frames.back();
    const Value& x = *f.v;
    if (x.isArray()) {
      if (f.next == x.items().size()) {
        frames.pop_back();
        endArray();
      } else {
        open(x.items()[f.next++]);
      }
    } else {
      if (f.next == x.members().size()) {
        frames.pop_back();
        endObject();
      } else {
        const Value::Member& m = x.members()[f.next++];
        key(m.first);
        open(m.second);
      }
    }
  }
  return *this;
}

Status Writer::status() const {
  if (err_) return *err_;
  return {};
}

Result<std::string> Writer::finish() {
  if (err_) return *err_;
  if (!done_) {
    return Error(stack_.empty() ? "json writer: nothing written"
                                : "json writer: unclosed object or array");
  }
  return std::move(out_);
}

Result<std::string> compact(std::string_view json) {
  Writer w;
  w.raw(json);
  if (!w.ok()) return w.status().error().cause().value_or(w.status().error());
  return w.finish();
}

Result<std::string> indent(std::string_view json, std::string_view indentUnit) {
  if (Status st = validate(json); !st) return st.error();
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  auto newline = [&](size_t depth) {
    out += '\n';
    for (size_t i = 0; i < depth; ++i) out += indentUnit;
  };
  Tokenizer tz(json);
  size_t depth = 0;
  bool justOpened = false;  // the last token opened a container
  bool afterKey = false;
  for (;;) {
    Result<Token> r = tz.next();
    if (!r || r->kind == TokenKind::End) break;
    const Token& t = *r;
    const std::string_view src = json.substr(t.span.begin, t.span.size());
    if (t.kind == TokenKind::EndObject || t.kind == TokenKind::EndArray) {
      --depth;
      if (!justOpened) newline(depth);
      out += src;
      justOpened = false;
      continue;
    }
    if (justOpened) {
      newline(depth);
    } else if (depth > 0 && !afterKey) {
      out += ',';
      newline(depth);
    }
    justOpened = false;
    afterKey = false;
    out += src;
    if (t.kind == TokenKind::Key) {
      out += ": ";
      afterKey = true;
    } else if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) {
      ++depth;
      justOpened = true;
    }
  }
  return out;
}

}  // namespace kh::json
