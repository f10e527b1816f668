#include "base/base64.h"

#include <gtest/gtest.h>

namespace kh {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded) << plain;
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    auto back = base64Decode(base64Encode(all.substr(0, len)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, len));
  }
}

TEST(Base64, RejectsWhatIsNotStrictStandardBase64) {
  const std::string_view bad[] = {
      "YWJ",       // truncated group
      "Y",         //
      "YW Jj",     // space
      "YWJj\t",    //
      "YW-j",      // URL alphabet
      "YW_j",      //
      "YQ",        // padding missing
      "YQ=",       // padding incomplete
      "Y===",      // too much padding
      "====",      //
      "=YWJ",      // padding first
      "YQ==YWJj",  // data after padding
      "YQ===",     //
      "YWJjZA=a",  // padding inside a group
      "YWJj\n",    // line breaks only when asked for
      "YW\xc3\xa9j",
  };
  for (std::string_view s : bad) EXPECT_FALSE(base64Decode(s)) << s;
}

TEST(Base64, SkipsLineBreaksOnlyWhenAsked) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"YW\r\nJj\n", "abc"},
      {"\n\nYQ=\r\n=\n", "a"},
      {"\r\n", ""},
  };
  for (auto [text, plain] : cases) {
    auto got = base64Decode(text, true);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, plain);
    EXPECT_FALSE(base64Decode(text, false)) << text;
  }
  EXPECT_FALSE(base64Decode("YW J\nj", true));
  EXPECT_FALSE(base64Decode("YWJ\n", true));
}

TEST(Base64, SaysWhereItGoesWrong) {
  struct Case {
    std::string_view text;
    bool skip;
    std::string why;
  } cases[] = {
      {"YW Jj", false, "第 3 个字节不对"},  {"YWJj=", false, "第 5 个字节不对"},
      {"=YWJ", false, "第 1 个字节不对"},   {"YQ==YWJj", false, "第 5 个字节不对"},
      {"YWJj\n", false, "第 5 个字节不对"}, {"YW\nJj!", true, "第 6 个字节不对"},
      {"YWJ", false, "末尾缺 1 个字符"},    {"Y", false, "末尾缺 3 个字符"},
      {"YQ=", false, "末尾缺 1 个字符"},    {"YQ\n", true, "末尾缺 2 个字符"},
  };
  for (const auto& c : cases) {
    auto r = base64DecodeText(c.text, c.skip);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.why) << c.text;
    EXPECT_FALSE(base64Decode(c.text, c.skip)) << c.text;
  }
  auto ok = base64DecodeText("YW\r\nJj", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "abc");
}

}  // namespace
}  // namespace kh
