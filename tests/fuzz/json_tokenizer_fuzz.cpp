// Tokenizer and parser on arbitrary bytes: no crash, internal consistency,
// and the same accept/reject answer as an independent parser.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define KH_HAVE_NLOHMANN 1
#endif

namespace {

using namespace kh::json;

void check(bool cond, const char* what) {
  if (!cond) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
    size_t n = 0;
    unsigned char b = p[0];
    auto cont = [&](size_t k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
    if (b < 0x80) {
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F)) return false;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F)) return false;
      n = 4;
    } else {
      return false;
    }
    i += n;
  }
  return true;
}

unsigned hex4(std::string_view s) {
  return static_cast<unsigned>(std::strtoul(std::string(s).c_str(), nullptr, 16));
}

// Whether a valid quoted string token has a \u surrogate escape that is not
// part of a high+low pair.
bool hasLoneSurrogate(std::string_view q) {
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') continue;
    if (q[i + 1] != 'u') {
      ++i;
      continue;
    }
    const unsigned cu = hex4(q.substr(i + 2, 4));
    if (cu >= 0xD800 && cu < 0xDC00) {
      if (i + 12 <= q.size() && q[i + 6] == '\\' && q[i + 7] == 'u') {
        const unsigned lo = hex4(q.substr(i + 8, 4));
        if (lo >= 0xDC00 && lo < 0xE000) {
          i += 11;
          continue;
        }
      }
      return true;
    }
    if (cu >= 0xDC00 && cu < 0xE000) return true;
    i += 5;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Walk every token, checking spans and texts.
  Tokenizer tz(in);
  bool accepted = false;
  bool depthError = false;
  bool loneSurrogate = false;
  bool hugeNumber = false;
  std::string error;
  size_t last = 0;
  for (;;) {
    kh::Result<Token> t = tz.next();
    if (!t) {
      error = t.error().message();
      check(error.find(" at offset ") != std::string::npos, "error names an offset");
      depthError = error.find("maximum nesting depth") != std::string::npos;
      break;
    }
    check(t->span.begin >= last && t->span.begin <= t->span.end && t->span.end <= size,
          "spans ordered and in bounds");
    check(tz.depth() <= kMaxDepth, "depth bounded");
    last = t->span.end;
    const std::string_view src = in.substr(t->span.begin, t->span.size());
    switch (t->kind) {
      case TokenKind::Key:
      case TokenKind::String:
        check(src.size() >= 2 && src.front() == '"' && src.back() == '"', "string span quoted");
        check(validUtf8(t->text), "decoded text is valid UTF-8");
        loneSurrogate = loneSurrogate || hasLoneSurrogate(src);
        break;
      case TokenKind::Number:
        check(t->text == src && isNumberText(src), "number text is its span");
        hugeNumber = hugeNumber || std::isinf(std::strtod(std::string(src).c_str(), nullptr));
        break;
      default:
        break;
    }
    if (t->kind == TokenKind::End) {
      accepted = true;
      break;
    }
  }

  // The other entry points agree with the token walk.
  kh::Status v = validate(in);
  check(v.has_value() == accepted, "validate agrees");
  if (!accepted) check(v.error().message() == error, "same error from validate");
  kh::Result<Value> parsed = parse(in);
  check(parsed.has_value() == accepted, "parse agrees");
  if (!accepted) check(parsed.error().message() == error, "same error from parse");

  Tokenizer whole(in);
  kh::Result<std::string_view> raw = whole.rawValue();
  if (raw) {
    kh::Result<char> end = whole.peek();
    check(accepted == (end && *end == '\0'), "rawValue + peek agrees");
    if (accepted) check(*raw == parsed->raw(), "rawValue is the root's raw text");
  } else {
    check(!accepted, "rawValue fails only on bad input");
  }

#ifdef KH_HAVE_NLOHMANN
  // Known differences, left out of the comparison:
  // - nesting deeper than kMaxDepth: the other parser has no limit;
  // - a leading UTF-8 byte order mark: the other parser skips it;
  // - invalid UTF-8 in strings and lone \u surrogates: decoded as U+FFFD
  //   here, rejected there;
  // - numbers beyond the double range: kept as text here, rejected there;
  // - a NUL byte after the value: the other parser takes it as end of input.
  const bool bom = in.substr(0, 3) == "\xEF\xBB\xBF";
  const bool nulAfterValue = error.starts_with("invalid character '\\x00' after top-level value");
  bool comparable = !depthError && !bom && !nulAfterValue;
  if (accepted) comparable = comparable && validUtf8(in) && !loneSurrogate && !hugeNumber;
  if (comparable) {
    const bool theirs = nlohmann::json::accept(in.begin(), in.end());
    if (theirs != accepted) {
      std::fprintf(stderr, "disagreement: ours %d (%s), theirs %d\n", accepted, error.c_str(),
                   theirs);
      std::abort();
    }
  }
#endif
  return 0;
}
