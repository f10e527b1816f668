#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"

namespace kh::json {

namespace {

Error wrongType(std::string_view want, const Value& v) {
  return Error(fmt::format("want {}, got {}", want, typeName(v.type())));
}

// Whether a number too large or too small for a double is tiny (rounds to
// zero) rather than huge: the sign of its decimal exponent decides.
bool isTiny(std::string_view text) {
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  int64_t firstDigitExp = 0;  // power of ten of the first nonzero digit
  bool seen = false;
  int64_t intDigits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    ++intDigits;
    if (!seen && text[i] != '0') {
      seen = true;
      firstDigitExp = -intDigits;  // corrected by the integer length below
    }
  }
  if (seen) firstDigitExp += intDigits;
  if (i < text.size() && text[i] == '.') {
    int64_t pos = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++pos;
      if (!seen && text[i] != '0') {
        seen = true;
        firstDigitExp = -pos;
      }
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      exp = exp * 10 + (text[i] - '0');
      if (exp > 1'000'000'000) exp = 1'000'000'000;  // saturate; only the sign matters
    }
    if (neg) exp = -exp;
  }
  return firstDigitExp + exp < 0;
}

}  // namespace

Status decode(const Value& v, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return wrongType("string", v);
  out = v.stringValue();
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return wrongType("boolean", v);
  out = v.boolValue();
  return {};
}

Status decode(const Value& v, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return wrongType("number", v);
  const std::string& t = v.numberText();
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range && isTiny(t)) {
    d = t[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return Error(fmt::format("number {} out of range for float64", t));
  }
  out = d;
  return {};
}

Status decode(const Value& v, Raw& out) {
  if (v.isNull()) return {};
  if (!v.raw().empty()) {
    out.text.assign(v.raw());
    return {};
  }
  Writer w;
  w.value(v);
  Result<std::string> s = w.finish();
  if (!s) return s.error();
  out.text = std::move(*s);
  return {};
}

Status decode(const Value& v, Value& out) {
  if (v.isNull()) return {};
  out = v;
  return {};
}

namespace detail {

Status decodeInteger(const Value& v, bool isSigned, int bits, int64_t& s, uint64_t& u) {
  if (!v.isNumber()) return wrongType("integer", v);
  const std::string& t = v.numberText();
  if (t.find_first_of(".eE") != std::string::npos)
    return Error(fmt::format("want integer, got number {}", t));
  const std::string typeName = fmt::format("{}{}", isSigned ? "int" : "uint", bits);
  auto outOfRange = [&] {
    return Error(fmt::format("number {} out of range for {}", t, typeName));
  };
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (isSigned) {
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || ptr != e) return outOfRange();
    const int64_t max =
        bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
    if (n > max || n < -max - 1) return outOfRange();
    s = n;
    return {};
  }
  // "-0" is zero; any other negative is out of range.
  if (*b == '-') {
    if (t != "-0") return outOfRange();
    ++b;
  }
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(b, e, n);
  if (ec != std::errc() || ptr != e) return outOfRange();
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (n > max) return outOfRange();
  u = n;
  return {};
}

Error elementError(size_t index, const Error& e) {
  return e.wrap(fmt::format("element {}: ", index));
}

}  // namespace detail

// ---- Fields ----

Fields::Fields(const Value& v, std::string_view record) : record_(record) {
  if (v.isObject()) {
    obj_ = &v;
  } else {
    std::string lead = record_.empty() ? std::string() : record_ + ": ";
    err_ = Error(fmt::format("{}want object, got {}", lead, typeName(v.type())));
  }
}

const Value* Fields::member(std::string_view key) const { return obj_ ? obj_->find(key) : nullptr; }

bool Fields::has(std::string_view key) const {
  const Value* m = member(key);
  return m && !m->isNull();
}

const Value* Fields::present(std::string_view key) const {
  if (err_) return nullptr;
  const Value* m = member(key);
  return m && !m->isNull() ? m : nullptr;
}

void Fields::note(std::string_view key, const Status& st) {
  if (st || err_) return;
  std::string lead = record_.empty() ? std::string() : record_ + ": ";
  err_ = st.error().wrap(fmt::format("{}member {}: ", lead, quote(key)));
}

Status Fields::status() const {
  if (err_) return *err_;
  return {};
}

}  // namespace kh::json
