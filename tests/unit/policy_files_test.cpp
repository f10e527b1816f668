#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "policy/policy.h"

namespace kh {
namespace {

constexpr std::string_view kNameReason = "名字只能用字母、数字、. _ - 和 /，不能有 ..";
constexpr std::string_view kWindowsReason = "不能用设备名，也不能是可执行文件";

// "<accepted>" or "field | reason".
std::string outcome(const Result<FileMap>& r) {
  if (r) return "<accepted>";
  const Rejection* rej = findRejection(r.error());
  if (!rej) return "<other> " + r.error().message();
  return rej->field + " | " + rej->reason;
}

std::string rejected(std::string_view field, std::string_view reason) {
  return std::string(field) + " | " + std::string(reason);
}

TEST(PolicyFiles, EmptySetGivesEmptyMap) {
  Result<FileMap> r = decodeFiles({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(PolicyFiles, NamesFollowThePatternAndStayInside) {
  struct Case {
    std::string name;
    std::string_view reason;  // empty: accepted
  } cases[] = {
      {"rules/geoip.srs", ""},
      {"a-b_c.1", ""},
      {"...", ""},
      {"a/.../b", ""},
      {"Config.json", ""},
      {"config.json.bak", ""},
      {"config.jsonx/y", ""},
      {"x/config.json", ""},
      {std::string(200, 'a'), ""},
      {"a b", kNameReason},
      {"a\\b", kNameReason},
      {"/a", kNameReason},
      {"a/", kNameReason},
      {"a//b", kNameReason},
      {"./a", kNameReason},
      {"a/./b", kNameReason},
      {"a/../b", kNameReason},
      {"..", kNameReason},
      {".", kNameReason},
      {"", kNameReason},
      {"a\n", kNameReason},  // no end anchor before a final line feed
      {"a\r", kNameReason},
      {std::string("a\0", 2), kNameReason},
      {"a:b", kNameReason},
      {"~a", kNameReason},
      {"$a", kNameReason},
      {"\u00e9", kNameReason},
      {std::string(201, 'a'), kNameReason},
      {std::string(100, 'a') + "/" + std::string(100, 'b'), kNameReason},  // 201 bytes
      {"config.json", "不能叫 config.json"},
      {"config.json/x", "不能叫 config.json"},
      {"config.json/x/y", "不能叫 config.json"},
      // Device names in any segment, whatever follows the first dot.
      {"nul", kWindowsReason},
      {"nul.txt", kWindowsReason},
      {"rules/Com1.srs", kWindowsReason},
      {"CON/a", kWindowsReason},
      {"a/prn.x.y", kWindowsReason},
      {"Aux", kWindowsReason},
      {"lpt0", kWindowsReason},
      {"LPT9.log", kWindowsReason},
      {"com0", kWindowsReason},
      {"nul.", kWindowsReason},
      {"console", ""},
      {"com10", ""},
      {"lpt", ""},
      {"a.nul", ""},
      {"nulx.txt", ""},
      {".con", ""},
      // Code the loader would take from the child's directory.
      {"version.dll", kWindowsReason},
      {"X.DLL.", kWindowsReason},
      {"x.dll...", kWindowsReason},
      {"rules/a.Exe", kWindowsReason},
      {".dll", kWindowsReason},
      {"a.com", kWindowsReason},
      {"a.scr", kWindowsReason},
      {"a.cpl", kWindowsReason},
      {"a.ocx", kWindowsReason},
      {"a.drv", kWindowsReason},
      {"a.sys", kWindowsReason},
      {"a.efi", kWindowsReason},
      {"zh-CN/a.mui", kWindowsReason},
      {"a.dll.bak", ""},
      {"a.dll/b.srs", ""},
      {"adll", ""},
      {"a.dl", ""},
      {"a.exe_", ""},
  };
  for (const auto& c : cases) {
    Result<FileMap> r = decodeFiles({{c.name, "YWJj"}});
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->at(c.name), "abc");
    } else {
      EXPECT_EQ(outcome(r), rejected("files[" + c.name + "]", c.reason)) << c.name;
    }
  }
}

TEST(PolicyFiles, ContentIsStrictBase64) {
  struct Case {
    std::string content;
    bool ok;
    std::string bytes = "";
  } cases[] = {
      {"YWJj", true, "abc"},
      {"", true, ""},
      {"YWJjZA==", true, "abcd"},
      {"YWJj\r\nZA==\n", true, "abcd"},
      {"YQ=\r\n=", true, "a"},
      {"YWJ", false},
      {"YW Jj", false},
      {"YWJj\t", false},
      {"YWJjZA=", false},
      {"YWJjZA===", false},
      {"YQ==YQ==", false},
      {"YW-j", false},
      {"YW_j", false},
      {"=", false},
  };
  for (const auto& c : cases) {
    Result<FileMap> r = decodeFiles({{"f.bin", c.content}});
    if (c.ok) {
      ASSERT_TRUE(r) << c.content;
      EXPECT_EQ(r->at("f.bin"), c.bytes);
    } else {
      EXPECT_EQ(outcome(r), rejected("files[f.bin]", "不是 base64")) << c.content;
    }
  }
}

TEST(PolicyFiles, CountLimitComesFirst) {
  FileMap files;
  for (int i = 0; i < 64; ++i) files[fmt::format("f{}", i)] = "";
  EXPECT_TRUE(decodeFiles(files));
  files["../bad"] = "!";  // the 65th entry is never looked at
  EXPECT_EQ(outcome(decodeFiles(files)), rejected("files", "最多 64 个"));
}

TEST(PolicyFiles, TotalSizeIsLimitedOnTheWholeSet) {
  const size_t limit = kMaxFilesTotalBytes;
  ASSERT_EQ(limit, 12582912u);
  const size_t first = limit / 3;  // a multiple of 3 keeps the text unpadded
  FileMap files{{"a", base64Encode(std::string(first, 'a'))},
                {"b", base64Encode(std::string(limit - first, 'b'))}};
  Result<FileMap> r = decodeFiles(files);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").size() + r->at("b").size(), limit);

  files["c"] = base64Encode("c");
  EXPECT_EQ(outcome(decodeFiles(files)), rejected("files", "合起来太大（最多 12582912 字节）"));
}

}  // namespace
}  // namespace kh
