#include "base/trim.h"

#include "base/utf.h"

namespace kh {

std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    DecodedRune d = decodeRune(s.substr(start));
    if (start + d.size != s.size() || !isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace kh
