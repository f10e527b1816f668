#include "base/goquote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kh {
namespace {

TEST(GoQuote, MatchesStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"'", R"("'")"},
      {"abc\xFF"
       "def",
       R"("abc\xffdef")"},
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},  // U+263A stays as it is
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\x04", R"("\x04")"},
      {"\x1B[0m", R"("\x1b[0m")"},
      {"\x7F", R"("\x7f")"},
      {"\xC2\x85", R"("\u0085")"},  // C1 controls are runes, not bytes
      {"!\xC2\xA0!\xE2\x80\x80!\xE3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF"
       "x",
       R"("\ufeffx")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xCD\xB8", R"("\u0378")"},  // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      // Each byte of a malformed sequence is escaped on its own.
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xE2\x82"
       "a",
       R"("\xe2\x82a")"},
      {"\xF0\x9F\x98", R"("\xf0\x9f\x98")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(goQuote(in), want) << testing::PrintToString(in);
}

}  // namespace
}  // namespace kh
