// UTF-8 and UTF-16 conversions. Invalid input never fails: it becomes
// U+FFFD, so text from the system or the network can always be shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kh {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed: 0 only for empty input
};

// Decodes the first code point of s. An invalid or truncated sequence, an
// overlong form, a surrogate or a value above U+10FFFF gives {U+FFFD, 1};
// empty input gives {U+FFFD, 0}.
DecodedRune decodeRune(std::string_view s);

// The length of the well-formed sequence that starts s, 0 when s is empty or
// does not start with one.
size_t utf8SeqLen(std::string_view s);

// Whether r can be encoded: at most U+10FFFF and not a surrogate.
constexpr bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends r as UTF-8; a rune that cannot be encoded is written as U+FFFD.
void appendUtf8(std::string& out, char32_t r);
std::string encodeUtf8(char32_t r);

bool validUtf8(std::string_view s);

// Invalid bytes become U+FFFD, one per byte as decodeRune consumes them.
std::u16string utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD. A null pointer gives "".
std::string utf16ToUtf8(std::u16string_view s);
std::string utf16ToUtf8(const char16_t* s);

}  // namespace kh
