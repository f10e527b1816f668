// The registry layer against a private key under the current user: stored
// forms other programs may leave behind, and deleting what is not there.
#include "winsys/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "winsys/util.h"

namespace {

using kh::winsys::toWide;

class Registry : public ::testing::Test {
 protected:
  const std::string key = "Software\\KestruneTest\\reg-" + std::to_string(GetCurrentProcessId());
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, toWide(key).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KestruneTest");  // only when empty
  }
  void setRaw(const char* name, DWORD type, std::string_view bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, toWide(key).c_str(), toWide(name).c_str(), type,
                              bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
};

// UTF-16LE bytes of ASCII text.
std::string utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

TEST_F(Registry, StringForms) {
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"terminated", REG_SZ, utf16("a.exe") + std::string(2, '\0'), "a.exe"},
      {"no terminating zero", REG_SZ, utf16("a.exe"), "a.exe"},
      {"odd byte count", REG_SZ, utf16("ab") + std::string(1, '\0'), "ab"},
      {"several zeros", REG_SZ, utf16("ab") + std::string(6, '\0'), "ab"},
      {"empty data", REG_SZ, "", ""},
      {"expand string unexpanded", REG_EXPAND_SZ, utf16("%TEMP%\\x") + std::string(2, '\0'),
       "%TEMP%\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setRaw("v", c.type, c.bytes);
    auto s = kh::winsys::readString(HKEY_CURRENT_USER, key, "v");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ(**s, c.text);
  }
}

TEST_F(Registry, WriteStringKeepsUnicodeAndTerminates) {
  const std::string text = "\"C:\\程序\\app.exe\" --x";
  ASSERT_TRUE(kh::winsys::writeString(HKEY_CURRENT_USER, key, "名字", text));
  auto v = kh::winsys::readValue(HKEY_CURRENT_USER, key, "名字");
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ((*v)->data.size(), (toWide(text).size() + 1) * 2) << "with its terminating zero";
  EXPECT_EQ(kh::winsys::regText(**v), text);
}

TEST_F(Registry, MissingIsNoneAndDeletingItSucceeds) {
  for (const char* sub : {"", "\\no\\such\\key"}) {
    const std::string k = key + sub;
    auto v = kh::winsys::readValue(HKEY_CURRENT_USER, k, "absent");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->has_value());
    EXPECT_TRUE(kh::winsys::deleteValue(HKEY_CURRENT_USER, k, "absent"));
    // Reading and deleting never create the key.
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, toWide(k).c_str(), 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND);
    if (probe) RegCloseKey(probe);
  }
  ASSERT_TRUE(kh::winsys::writeString(HKEY_CURRENT_USER, key, "v", "x"));
  ASSERT_TRUE(kh::winsys::deleteValue(HKEY_CURRENT_USER, key, "v"));
  auto gone = kh::winsys::readValue(HKEY_CURRENT_USER, key, "v");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(kh::winsys::deleteValue(HKEY_CURRENT_USER, key, "v")) << "missing value, key there";
}

TEST_F(Registry, NonStringIsWrongType) {
  setRaw("bin", REG_BINARY, std::string("\x03\x00", 2));
  auto s = kh::winsys::readString(HKEY_CURRENT_USER, key, "bin");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().systemCode(), static_cast<uint32_t>(ERROR_UNSUPPORTED_TYPE));
  EXPECT_EQ(s.error().message(), "注册表值 \"bin\" 的类型是 3，不是字符串");
  auto raw = kh::winsys::readValue(HKEY_CURRENT_USER, key, "bin");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->data, std::string("\x03\x00", 2));
}

TEST_F(Registry, RunOnceEntry) {
  const std::string name = "KestruneTest-" + std::to_string(GetCurrentProcessId());
  struct Cleanup {
    std::string name;
    ~Cleanup() {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, toWide(kh::winsys::kRunOnceKey).c_str(),
                         toWide(name).c_str());
    }
  } cleanup{name};
  EXPECT_EQ(kh::winsys::RunOnceCommand(name).value_or("<failed>"), "");
  EXPECT_TRUE(kh::winsys::DeleteRunOnce(name));

  const std::string cmd = "\"Z:\\kh.exe\" sysproxy restore --backup \"D:\\b.json\"";
  ASSERT_TRUE(kh::winsys::SetRunOnce(name, cmd));
  EXPECT_EQ(kh::winsys::RunOnceCommand(name).value_or("<failed>"), cmd);
  // What Windows runs at logon: a plain REG_SZ under RunOnce.
  DWORD type = 0;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, toWide(kh::winsys::kRunOnceKey).c_str(),
                         toWide(name).c_str(), RRF_RT_ANY, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  ASSERT_TRUE(kh::winsys::DeleteRunOnce(name));
  EXPECT_EQ(kh::winsys::RunOnceCommand(name).value_or("<failed>"), "");
}

}  // namespace
