#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kh {
namespace {

struct DecodeCase {
  std::string in;
  char32_t rune;
  size_t size;
};

TEST(Utf8Decode, FirstRuneOfInput) {
  const std::vector<DecodeCase> cases = {
      {"", 0xFFFD, 0},
      {std::string(1, '\0'), 0, 1},
      {"a", 'a', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9rest", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD is 3 bytes
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Each invalid form consumes exactly one byte.
      {"\x80", 0xFFFD, 1},              // lone continuation
      {"\xBF\x80", 0xFFFD, 1},          // continuation first
      {"\xC0\x80", 0xFFFD, 1},          // overlong NUL
      {"\xC1\xBF", 0xFFFD, 1},          // overlong 0x7F
      {"\xE0\x9F\xBF", 0xFFFD, 1},      // overlong 0x7FF
      {"\xED\xA0\x80", 0xFFFD, 1},      // U+D800
      {"\xED\xBF\xBF", 0xFFFD, 1},      // U+DFFF
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},  // overlong 0xFFFF
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // U+110000
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xFE", 0xFFFD, 1},
      {"\xFF", 0xFFFD, 1},
      {"\xC3", 0xFFFD, 1},          // truncated
      {"\xE2\x82", 0xFFFD, 1},      // truncated
      {"\xF0\x9F\x98", 0xFFFD, 1},  // truncated
      {"\xE2\x82x", 0xFFFD, 1},     // bad third byte
      {"\xC3\xC3\xA9", 0xFFFD, 1},  // lead byte where a continuation belongs
  };
  for (const auto& c : cases) {
    const DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Encode, RoundTripsEveryValidRune) {
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!validRune(r)) continue;
    const std::string s = encodeUtf8(r);
    const size_t want = r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << std::hex << uint32_t{r};
    const DecodedRune d = decodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, want);
    ASSERT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << std::hex << uint32_t{r};
  }
}

TEST(Utf8Encode, UnencodableRunesBecomeReplacement) {
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}})
    EXPECT_EQ(encodeUtf8(r), "\xEF\xBF\xBD") << std::hex << uint32_t{r};
  std::string out = "x";
  appendUtf8(out, 0xE9);
  EXPECT_EQ(out, "x\xC3\xA9");
}

TEST(Utf8Valid, AcceptsOnlyWellFormedText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},
      {"ok\xFF", false},
      {"\xC0\x80", false},
      {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair encoded as UTF-8 (CESU-8)
      {"abc\xE2\x82", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUtf8(in), want) << testing::PrintToString(in);
}

TEST(Utf16Convert, FromUtf8) {
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"", u""},
      {"a\xC3\xA9", u"a\u00E9"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
      // One U+FFFD per rejected byte.
      {"\xE2\x82", u"\uFFFD\uFFFD"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(utf8ToUtf16(in), want) << testing::PrintToString(in);
}

TEST(Utf16Convert, ToUtf8) {
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {u"", ""},
      {u"a\u00E9\u4E2D", "a\xC3\xA9\xE4\xB8\xAD"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xD83D}, "\xEF\xBF\xBD"},  // high at the end
      {std::u16string{0xDE00, 'a'},
       "\xEF\xBF\xBD"
       "a"},  // lone low
      {std::u16string{0xD83D, 'a'},
       "\xEF\xBF\xBD"
       "a"},                                                         // high before a non-low
      {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {std::u16string{'x', 0, 'y'}, std::string("x\0y", 3)},  // a view keeps embedded NULs
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(utf16ToUtf8(std::u16string_view(in)), want) << testing::PrintToString(want);
}

TEST(Utf16Convert, NulTerminatedPointer) {
  const char16_t text[] = {'h', 0xD83D, 0xDE00, 0, 'z', 0};
  EXPECT_EQ(utf16ToUtf8(text), "h\xF0\x9F\x98\x80");
  const char16_t* none = nullptr;
  EXPECT_EQ(utf16ToUtf8(none), "");
}

}  // namespace
}  // namespace kh
