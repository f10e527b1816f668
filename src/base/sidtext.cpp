#include "base/sidtext.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace kh {

namespace {

// The numbers of an "S-1-…" text: authority first, then the sub-authorities.
std::optional<std::vector<uint64_t>> sidNumbers(std::string_view s) {
  if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return std::nullopt;
  s.remove_prefix(2);
  std::vector<uint64_t> numbers;
  bool revision = true;
  for (;;) {
    size_t digits = 0;
    uint64_t v = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      v = v * 10 + static_cast<uint64_t>(s[digits] - '0');
      // Past 48 bits nothing fits, and v cannot overflow before it is seen.
      if (v >> 48) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (revision) {
      if (v != 1) return std::nullopt;
      revision = false;
    } else {
      // The authority holds 48 bits, a sub-authority 32.
      if (!numbers.empty() && v > UINT32_MAX) return std::nullopt;
      numbers.push_back(v);
    }
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != '-') return std::nullopt;
    s.remove_prefix(1);
  }
  // The authority, then 0 to 15 sub-authorities.
  if (numbers.empty() || numbers.size() > 16) return std::nullopt;
  return numbers;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool isSidText(std::string_view s) { return sidNumbers(s).has_value(); }

std::optional<std::string> canonicalSid(std::string_view s) {
  auto numbers = sidNumbers(s);
  if (!numbers) return std::nullopt;
  std::string out = "S-1";
  for (uint64_t n : *numbers) out += fmt::format("-{}", n);
  return out;
}

bool sameSid(std::string_view a, std::string_view b) {
  auto ca = canonicalSid(a), cb = canonicalSid(b);
  if (ca || cb) return ca && cb && *ca == *cb;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

}  // namespace kh
