#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kh {
namespace {

TEST(UnicodePrint, Categories) {
  // Letters, marks, numbers, punctuation, symbols, and the ASCII space.
  for (char32_t r : {0x20, 0x21, 0x7E, 0xA1, 0xE9, 0x0301, 0x263A, 0xFFFD, 0x1F600,
                     // both ends of ranges given as First/Last pairs
                     0x4E00, 0x9FFF, 0xAC00, 0xD7A3, 0x20000})
    EXPECT_TRUE(isPrint(r)) << std::hex << uint32_t{r};
  // Controls (C0, DEL, C1), other spaces and separators, format characters,
  // surrogates, private use, unassigned and out of range.
  for (char32_t r : {0x00,   0x09,    0x1F,   0x7F,   0x85,   0xA0,     0x2000,  0x3000,
                     0x2028, 0x2029,  0xAD,   0x200B, 0xFEFF, 0xE0001,  0xD800,  0xDFFF,
                     0xE000, 0xF0000, 0x0378, 0xD7A4, 0xFFFF, 0x10FFFF, 0x110000})
    EXPECT_FALSE(isPrint(r)) << std::hex << uint32_t{r};
}

TEST(UnicodeFold, SmallestMemberOfOrbit) {
  const std::vector<std::pair<char32_t, char32_t>> cases = {
      {'k', 'K'},         {'K', 'K'},         {0x212A, 'K'},  // Kelvin sign
      {'s', 'S'},         {0x017F, 'S'},                      // long s
      {'1', '1'},         {'@', '@'},         {0xE9, 0xC9},         {0xC9, 0xC9},
      {0xFF, 0xFF},       {0x0178, 0xFF},                        // Y with diaeresis
      {0xB5, 0xB5},       {0x03BC, 0xB5},     {0x039C, 0xB5},    // micro sign, mu
      {0x212B, 0xC5},     {0xE5, 0xC5},                          // Angstrom sign
      {0x03C2, 0x03A3},   {0x03C3, 0x03A3},                      // final and plain sigma
      {0x03D1, 0x0398},   {0x03F4, 0x0398},   {0x03B8, 0x0398},  // theta variants
      {0x1E9E, 0xDF},     {0xDF, 0xDF},                          // sharp s (status S)
      {0x1E9B, 0x1E60},                                          // long s with dot
      {0x0130, 0x0130},   {0x0131, 0x0131},                      // Turkic i: only T/F
      {0x01C5, 0x01C4},   {0x01C6, 0x01C4},                      // DZ with caron, titlecase
      {0xAB70, 0x13A0},   {0x13F8, 0x13F0},                      // Cherokee folds to upper
      {0x10428, 0x10400}, {0x1E922, 0x1E900},                    // Deseret, Adlam
      {0x4E2D, 0x4E2D},   {0xD800, 0xD800},   {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(foldRune(r), want) << std::hex << uint32_t{r};
}

TEST(UnicodeFold, IsAProjectionDownward) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t f = foldRune(r);
    ASSERT_LE(f, r) << std::hex << uint32_t{r};
    ASSERT_EQ(foldRune(f), f) << std::hex << uint32_t{r};
    ASSERT_EQ(validRune(f), validRune(r));
    // Folding never crosses between ASCII letters and other ASCII.
    if (r < 0x80) {
      ASSERT_TRUE(f == r || (r >= 'a' && r <= 'z' && f == r - 32));
    }
  }
}

TEST(UnicodeNormKey, FoldsThenLowersAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Listen", "listen"},
      {"LISTEN", "listen"},
      {"a-Z_0[@`{", "a-z_0[@`{"},
      {"\xE2\x84\xAA", "k"},  // Kelvin sign
      {"\xC5\xBF", "s"},      // long s
      {"\xC3\xA9", "\xC3\x89"},
      {"\xC3\x89", "\xC3\x89"},
      {"\xCF\x82\xCF\x83", "\xCE\xA3\xCE\xA3"},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normKey(in), want) << testing::PrintToString(in);
}

TEST(UnicodeNormKey, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Wi-Fi", "wi-fi", true},
      {"\xE2\x84\xAA"
       "elvin",
       "KELVIN", true},
      {"ca\xC5\xBF"
       "e",
       "CASE", true},
      {"\xC3\x89tat", "\xC3\xA9TAT", true},
      {"\xCE\xA3", "\xCF\x82", true},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // sharp s, both cases
      {"\xC3\x9F", "ss", false},           // only simple folding
      {"\xC4\xB0", "i", false},            // dotted capital I
      {"\xFF", "\xEF\xBF\xBD", true},      // an invalid byte reads as U+FFFD
      {"abc", "abd", false},
      {"abc", "abc ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(equalFold(c.a, c.b), c.want)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
}

}  // namespace
}  // namespace kh
