// protect and unprotect through the real program with standard input fed
// through a pipe, and the DPAPI layer beneath them.
#include "winsys/dpapi.h"

#include <gtest/gtest.h>
#include <wincrypt.h>
#include <windows.h>

#include <string>

#include "base/base64.h"
#include "cmd/commands.h"
#include "run_exe.h"
#include "winsys/util.h"

namespace {

ExeRun dpapi(const wchar_t* word, std::string_view input) {
  return runExeWithInput(helperExe(), {word}, input);
}

// The sealed line for input, or "" with a test failure.
std::string sealed(std::string_view input) {
  ExeRun r = dpapi(L"protect", input);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.size() > 1 && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
      << r.out;
  return r.out;
}

// Seals with CryptProtectData as another program would: entropy as given,
// null for none.
std::string foreignSeal(std::string_view data, const char* entropy) {
  using Fn = BOOL WINAPI(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                         DATA_BLOB*);
  auto* protect = kh::winsys::systemFunc<Fn>(L"crypt32.dll", "CryptProtectData");
  if (!protect) return {};
  DATA_BLOB in = kh::winsys::blob(data);
  DATA_BLOB ent = kh::winsys::blob(entropy ? entropy : "");
  DATA_BLOB out{};
  if (!protect(&in, L"x", entropy ? &ent : nullptr, nullptr, nullptr, 1, &out)) return {};
  return kh::winsys::takeBlob(out);
}

TEST(DPAPICommand, RoundTripThroughTheProgram) {
  const std::string line = sealed("YWJj");
  ExeRun r = dpapi(L"unprotect", line);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "YWJj\n");
  EXPECT_EQ(r.err, "");
}

TEST(DPAPICommand, InputForms) {
  struct Case {
    const char* what;
    std::string in;
    std::string plain;  // base64 of what unprotect must give back
  } cases[] = {
      {"empty input seals empty data", "", ""},
      {"white space only", " \r\n\t", ""},
      {"white space around", "  YWJj\r\n\r\n", "YWJj"},
      {"split over LF lines", "YWJj\nZGVm\nZw==\n", "YWJjZGVmZw=="},
      {"split over CRLF lines", "YW\r\nJj", "YWJj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = sealed(c.in);
    ExeRun r = dpapi(L"unprotect", line);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, c.plain + "\n");
  }
}

TEST(DPAPICommand, NotBase64Fails) {
  struct Case {
    const char* in;
    const char* why;  // the decoder's own words
  } cases[] = {
      {"YW Jj", "第 3 个字节不对"},  {"YWJ", "末尾缺 1 个字符"},   {"YWJj=", "第 5 个字节不对"},
      {"YW\tJj", "第 3 个字节不对"}, {"YWJj!", "第 5 个字节不对"}, {"Y=Jj", "第 2 个字节不对"},
      {"  Y", "末尾缺 3 个字符"},
  };
  for (const auto& c : cases) {
    for (const wchar_t* word : {L"protect", L"unprotect"}) {
      ExeRun r = dpapi(word, c.in);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.exitCode, 1u) << c.in;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string("kestrune-helper: 标准输入不是 base64：") + c.why + "\n");
    }
  }
}

// 786432 bytes are exactly 1048576 base64 characters, the most protect
// takes. What it seals of them comes out longer than that, and unprotect
// takes it back whole.
TEST(DPAPICommand, LargestInputEndToEnd) {
  std::string data(786432, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string text = kh::base64Encode(data);
  ASSERT_EQ(text.size(), 1048576u);
  const std::string line = sealed(text);
  EXPECT_GT(line.size(), text.size());
  ExeRun r = dpapi(L"unprotect", line);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == text + "\n") << "unsealed data differs";
}

// Beyond its limit an input is refused whole, never sealed without its
// tail.
TEST(DPAPICommand, InputBeyondTheLimitFails) {
  const std::string full = kh::base64Encode(std::string(786432, 'x'));
  struct Case {
    const wchar_t* word;
    std::string input;
    std::string err;
  } cases[] = {
      {L"protect", full + "YWJj", "标准输入超过 1048576 字节"},
      {L"protect", full + "\nYWJj\n", "标准输入超过 1048576 字节"},
      {L"protect", full + " \n", "标准输入超过 1048576 字节"},
      {L"unprotect", std::string(1048576 + 65536 + 1, 'A'), "标准输入超过 1114112 字节"},
  };
  for (const auto& c : cases) {
    ExeRun r = dpapi(c.word, c.input);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune-helper: " + c.err + "\n");
  }
}

// The line feed that ends the text, and the line breaks that wrap it, are
// not part of it: the most each command takes, so ended or wrapped, is
// still taken.
TEST(DPAPICommand, LineBreaksDoNotCountAgainstTheLimit) {
  const std::string data(786432, 'x');
  const std::string full = kh::base64Encode(data);
  ASSERT_EQ(full.size(), kh::kDPAPIInputLimit);
  std::string wrapped;
  for (size_t i = 0; i < full.size(); i += 76) wrapped += full.substr(i, 76) + "\r\n";
  for (const std::string& in : {full + "\n", full + "\r\n", wrapped}) {
    SCOPED_TRACE(in.size());
    const std::string line = sealed(in);
    ExeRun r = dpapi(L"unprotect", line);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(r.out == full + "\n") << "unsealed data differs";
  }
  // unprotect's own limit, ended by a line feed: read whole, so what fails
  // is the blob, not its length.
  ExeRun r = dpapi(L"unprotect", std::string(kh::kUnprotectInputLimit, 'A') + "\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.err.find("标准输入超过"), std::string::npos) << r.err;
}

TEST(DPAPICommand, ForeignBlobsDoNotUnseal) {
  struct Case {
    const char* what;
    std::string blob;
  } cases[] = {
      {"no entropy", foreignSeal("abc", nullptr)},
      {"other entropy", foreignSeal("abc", "kestrune-helper/dpapi2")},
      {"not a blob", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.blob.empty());
    ExeRun r = dpapi(L"unprotect", kh::base64Encode(c.blob));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kestrune-helper: ", 0), 0u) << r.err;
    auto direct = kh::winsys::Unprotect(c.blob);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().systemCode().has_value());
  }
}

TEST(DPAPI, BinaryRoundTripInProcess) {
  const std::string data("\0\x01\xff zero\0inside", 15);
  auto s = kh::winsys::Protect(data);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(*s, data);
  auto back = kh::winsys::Unprotect(*s);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
}

TEST(DPAPI, BlobNeverNullAndTakeBlobOfNull) {
  DATA_BLOB b = kh::winsys::blob("");
  EXPECT_EQ(b.cbData, 0u);
  ASSERT_NE(b.pbData, nullptr);
  EXPECT_EQ(*b.pbData, 0);
  DATA_BLOB none{};
  EXPECT_EQ(kh::winsys::takeBlob(none), "");
}

}  // namespace
