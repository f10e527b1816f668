#include "base/trim.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kh {
namespace {

TEST(Trim, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string_view in, ascii, unicode;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b \r\n", "a b", "a b"},
      // U+00A0 and U+3000 are spaces to the Unicode trim only.
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80", "x"},
      {" \xe3\x80\x80x ", "\xe3\x80\x80x", "x"},
      // A lone continuation byte or a cut rune is never space.
      {"\x80 x \xe3\x80", "\x80 x \xe3\x80", "\x80 x \xe3\x80"},
      {"x\x85", "x\x85", "x\x85"},      // a raw 0x85 byte is not U+0085
      {"x\xc2\x85", "x\xc2\x85", "x"},  // U+0085 is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(trimSpace(c.in), c.unicode) << c.in;
  }
}

}  // namespace
}  // namespace kh
