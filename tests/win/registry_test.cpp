// Current-user registry values and the RunOnce entry, in a key and under
// value names of the test's own.
#include "winsys/registry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "winsys_fixture.h"

namespace khtest {
namespace {

using kh::winsys::isNotFound;

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, toWide(key_).c_str());
    // Only once no other test's key is left in it.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KestruneTest");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, toWide(kh::winsys::kRunOnceKey).c_str(),
                       toWide(runOnceName_).c_str());
  }
  void setRaw(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, toWide(key_).c_str(), toWide(name).c_str(), type,
                              data, size),
              ERROR_SUCCESS);
  }

  const std::string suffix_ =
      std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
  const std::string key_ = "Software\\KestruneTest\\registry-" + suffix_;
  const std::string runOnceName_ = "KestruneTest-" + suffix_;
};

TEST_F(Registry, StringRoundTripAndMissing) {
  // Neither key nor value yet.
  auto r = kh::winsys::readString(key_, "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFound(r.error())) << r.error().message();
  EXPECT_TRUE(kh::winsys::deleteValue(key_, "v"));

  const std::string text = "\"C:\\程序\\kestrune-helper.exe\" sysproxy restore";
  ASSERT_TRUE(kh::winsys::writeString(key_, "v", text));
  r = kh::winsys::readString(key_, "v");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, text);

  // A long value is read whole.
  const std::string big(5000, 'x');
  ASSERT_TRUE(kh::winsys::writeString(key_, "v", big));
  EXPECT_EQ(kh::winsys::readString(key_, "v").value_or(""), big);

  ASSERT_TRUE(kh::winsys::deleteValue(key_, "v"));
  r = kh::winsys::readString(key_, "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFound(r.error()));
  // Key there, value gone: still no failure.
  EXPECT_TRUE(kh::winsys::deleteValue(key_, "v"));
}

TEST_F(Registry, ValueTypes) {
  const wchar_t expand[] = L"%SystemRoot%\\x.exe";
  setRaw("expand", REG_EXPAND_SZ, expand, sizeof expand);
  EXPECT_EQ(kh::winsys::readString(key_, "expand").value_or("<failed>"), "%SystemRoot%\\x.exe");

  // Stored without its terminator.
  const wchar_t bare[] = {L'a', L'b'};
  setRaw("bare", REG_SZ, bare, sizeof bare);
  EXPECT_EQ(kh::winsys::readString(key_, "bare").value_or("<failed>"), "ab");

  const DWORD number = 7;
  setRaw("number", REG_DWORD, &number, sizeof number);
  auto r = kh::winsys::readString(key_, "number");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().systemCode().value_or(0), uint32_t(ERROR_UNSUPPORTED_TYPE));
  EXPECT_FALSE(isNotFound(r.error()));
}

TEST_F(Registry, RunOnceEntry) {
  EXPECT_EQ(kh::winsys::RunOnceCommand(runOnceName_).value_or("<failed>"), "");
  EXPECT_TRUE(kh::winsys::DeleteRunOnce(runOnceName_));

  const std::string cmd = "\"Z:\\kh.exe\" sysproxy restore --backup \"D:\\b.json\"";
  ASSERT_TRUE(kh::winsys::SetRunOnce(runOnceName_, cmd));
  EXPECT_EQ(kh::winsys::RunOnceCommand(runOnceName_).value_or("<failed>"), cmd);
  // What Windows runs at logon: a plain REG_SZ under RunOnce.
  DWORD type = 0;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, toWide(kh::winsys::kRunOnceKey).c_str(),
                         toWide(runOnceName_).c_str(), RRF_RT_ANY, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  ASSERT_TRUE(kh::winsys::DeleteRunOnce(runOnceName_));
  EXPECT_EQ(kh::winsys::RunOnceCommand(runOnceName_).value_or("<failed>"), "");
}

}  // namespace
}  // namespace khtest
