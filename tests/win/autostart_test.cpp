// The autostart command through the real program, against the current
// user's real Run and StartupApproved keys. Every test uses value names of
// its own and removes them again, so suites can run side by side.
#include "winsys/autostart.h"

#include <gtest/gtest.h>
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "run_exe.h"
#include "winsys/registry.h"
#include "winsys/util.h"

namespace {

using kh::winsys::fromWide;
using kh::winsys::kRunKey;
using kh::winsys::kStartupApprovedKey;
using kh::winsys::toWide;

constexpr char kAbsent[] =
    R"({"command":"","disabled_by_system":false,"enabled":false,"ok":true,"present":false})"
    "\n";

std::string answer(const std::string& command, bool present, bool disabled) {
  return std::string(R"({"command":")") + command + R"(","disabled_by_system":)" +
         (disabled ? "true" : "false") + R"(,"enabled":)" +
         (present && !disabled ? "true" : "false") + R"(,"ok":true,"present":)" +
         (present ? "true" : "false") + "}\n";
}

// Values are set and read with the registry API directly, not through the
// program's own layer.
void setRaw(std::string_view key, const std::string& name, DWORD type, const void* data,
            DWORD size) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, toWide(key).c_str(), toWide(name).c_str(), type,
                            data, size),
            ERROR_SUCCESS);
}
void setText(std::string_view key, const std::string& name, DWORD type, const std::wstring& text) {
  setRaw(key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}
void setBytes(std::string_view key, const std::string& name, const std::string& bytes) {
  setRaw(key, name, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// The value's type and bytes, or nothing when it is missing.
std::optional<std::pair<DWORD, std::string>> getRaw(std::string_view key, const std::string& name) {
  DWORD type = 0, size = 0;
  const std::wstring k = toWide(key), n = toWide(name);
  if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                   nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::string data(size, '\0');
  if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type,
                   data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return std::make_pair(type, data);
}

std::optional<std::string> runText(const std::string& name) {
  auto v = getRaw(kRunKey, name);
  if (!v) return std::nullopt;
  EXPECT_EQ(v->first, static_cast<DWORD>(REG_SZ));
  std::wstring w(v->second.size() / 2, L'\0');
  memcpy(w.data(), v->second.data(), w.size() * 2);
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return fromWide(w);
}

class Autostart : public ::testing::Test {
 protected:
  // A value name no other test or suite uses.
  std::string newName() {
    static std::atomic<int> seq{0};
    names_.push_back("KhTest-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(++seq));
    return names_.back();
  }
  void TearDown() override {
    for (const auto& n : names_) {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, toWide(kRunKey).c_str(), toWide(n).c_str());
      RegDeleteKeyValueW(HKEY_CURRENT_USER, toWide(kStartupApprovedKey).c_str(), toWide(n).c_str());
    }
  }
  ExeRun autostart(std::vector<std::wstring> args) {
    args.insert(args.begin(), L"autostart");
    return runExe(helperExe(), args);
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(Autostart, StatusReadsApprovalState) {
  const std::wstring cmd = LR"("C:\App\app.exe" --x)";
  const std::string shown = R"(\"C:\\App\\app.exe\" --x)";
  struct Case {
    const char* what;
    std::optional<std::string> approved;  // REG_BINARY bytes, none: no value
    bool disabled;
  } cases[] = {
      {"no approval value", std::nullopt, false},
      {"03: disabled", std::string("\x03\0\0\0\0\0\0\0\0\0\0\0", 12), true},
      {"02: enabled", std::string("\x02\0\0\0\0\0\0\0\0\0\0\0", 12), false},
      {"one byte 01", std::string("\x01", 1), true},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = newName();
    setText(kRunKey, name, REG_SZ, cmd);
    if (c.approved) setBytes(kStartupApprovedKey, name, *c.approved);
    ExeRun r = autostart({L"status", L"--name", toWide(name)});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, answer(shown, true, c.disabled));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Autostart, ApprovalOfAnotherTypeIsNotDisabled) {
  const std::string name = newName();
  setText(kRunKey, name, REG_SZ, L"x.exe");
  const DWORD three = 3;
  setRaw(kStartupApprovedKey, name, REG_DWORD, &three, sizeof three);
  ExeRun r = autostart({L"status", L"--name", toWide(name)});
  EXPECT_EQ(r.out, answer("x.exe", true, false));
}

TEST_F(Autostart, MissingValueIsAbsentNotAnError) {
  ExeRun r = autostart({L"status", L"--name", toWide(newName())});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.out, kAbsent);
  EXPECT_EQ(r.err, "");
}

TEST_F(Autostart, OnWritesQuotedExeAndArgs) {
  const std::string name = newName();
  ExeRun r = autostart({L"on", L"--name", toWide(name), L"--exe",
                        LR"(C:\Program Files\Kestrune\Kestrune.exe)", L"--arg", L"--autostart"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out,
            answer(R"(\"C:\\Program Files\\Kestrune\\Kestrune.exe\" --autostart)", true, false));
  EXPECT_EQ(runText(name), R"("C:\Program Files\Kestrune\Kestrune.exe" --autostart)");
}

TEST_F(Autostart, CommandLineChoices) {
  struct Case {
    const char* what;
    std::vector<std::wstring> opts;
    std::string stored;
  } cases[] = {
      {"command as given, untrimmed", {L"--command", LR"( "C:\a.exe" -x )"}, R"( "C:\a.exe" -x )"},
      {"exe wins over command",
       {L"--command", L"other.exe", L"--exe", LR"(C:\a.exe)"},
       R"("C:\a.exe")"},
      {"args in order",
       {L"--exe", LR"(C:\a.exe)", L"--arg", L"-1", L"--arg=2", L"-arg", L"中文"},
       R"("C:\a.exe" -1 2 中文)"},
      {"the longest command Windows runs at logon",
       {L"--command", L"C:\\" + std::wstring(257, L'程')},
       "C:\\" + fromWide(std::wstring(257, L'程'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = newName();
    std::vector<std::wstring> args{L"on", L"--name", toWide(name)};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    ExeRun r = autostart(args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(runText(name), c.stored);
  }
}

TEST_F(Autostart, OnClearsDisabledStateAndOffRemovesBoth) {
  const std::string name = newName();
  setText(kRunKey, name, REG_SZ, L"old.exe");
  setBytes(kStartupApprovedKey, name, std::string("\x03\0\0\0", 4));

  ExeRun on = autostart({L"on", L"--name", toWide(name), L"--command", L"new.exe"});
  EXPECT_EQ(on.exitCode, 0u) << on.err;
  EXPECT_EQ(on.out, answer("new.exe", true, false));
  EXPECT_FALSE(getRaw(kStartupApprovedKey, name));

  setBytes(kStartupApprovedKey, name, std::string("\x03\0\0\0", 4));
  ExeRun off = autostart({L"off", L"--name", toWide(name)});
  EXPECT_EQ(off.exitCode, 0u) << off.err;
  EXPECT_EQ(off.out, kAbsent);
  EXPECT_FALSE(getRaw(kRunKey, name));
  EXPECT_FALSE(getRaw(kStartupApprovedKey, name));

  // Nothing left to remove is still success.
  ExeRun again = autostart({L"off", L"--name", toWide(name)});
  EXPECT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_EQ(again.out, kAbsent);
}

TEST_F(Autostart, ExpandStringIsReportedUnexpanded) {
  const std::string name = newName();
  setText(kRunKey, name, REG_EXPAND_SZ, LR"(%SystemRoot%\app.exe)");
  ExeRun r = autostart({L"status", L"--name", toWide(name)});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, answer(R"(%SystemRoot%\\app.exe)", true, false));
}

TEST_F(Autostart, NonStringRunValueFails) {
  const std::string name = newName();
  const DWORD one = 1;
  setRaw(kRunKey, name, REG_DWORD, &one, sizeof one);
  ExeRun r = autostart({L"status", L"--name", toWide(name)});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune-helper: 注册表值 \"" + name + "\" 的类型是 4，不是字符串\n");

  auto st = kh::winsys::AutostartStatus(name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().systemCode(), static_cast<uint32_t>(ERROR_UNSUPPORTED_TYPE));
}

TEST_F(Autostart, NameSelectsTheValue) {
  const std::string mine = newName(), other = newName();
  setText(kRunKey, mine, REG_SZ, L"mine.exe");
  setText(kRunKey, other, REG_SZ, L"other.exe");
  ExeRun r = autostart({L"status", L"--name", toWide(other)});
  EXPECT_EQ(r.out, answer("other.exe", true, false));
}

TEST_F(Autostart, RefusalsWriteNothing) {
  const std::string name = newName();
  const std::wstring n = toWide(name);
  struct Case {
    std::vector<std::wstring> args;
    std::string err;
  } cases[] = {
      {{}, "autostart 后面要写 on / off / status"},
      {{L"On", L"--name", n, L"--command", L"x.exe"}, "autostart 后面要写 on / off / status"},
      {{L"start", L"--name", n}, "autostart 后面要写 on / off / status"},
      {{L"on", L"--name", n, L"--command", L"   "}, "要写 --exe（或 --command）"},
      {{L"on", L"--name", n}, "要写 --exe（或 --command）"},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"a b"},
       "--arg 不能有空格和引号：\"a b\""},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"ok", L"--arg", L"a\tb"},
       "--arg 不能有空格和引号：\"a\\tb\""},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"say\"hi"},
       "--arg 不能有空格和引号：\"say\\\"hi\""},
      // The line is built before the word is looked at.
      {{L"status", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"a b"},
       "--arg 不能有空格和引号：\"a b\""},
      // A backslash before the closing quote would escape it.
      {{L"on", L"--name", n, L"--exe", LR"(C:\Program Files\K\)", L"--arg", L"--autostart"},
       R"(--exe 不对："C:\\Program Files\\K\\")"},
      {{L"on", L"--name", n, L"--exe", L"a\"b.exe"}, R"(--exe 不对："a\"b.exe")"},
      {{L"on", L"--name", n, L"--exe", L"a\nb.exe"}, R"(--exe 不对："a\nb.exe")"},
      // At logon the command runs in a folder nobody chose.
      {{L"on", L"--name", n, L"--exe", L"a.exe"}, R"(--exe 要写绝对路径："a.exe")"},
      {{L"on", L"--name", n, L"--exe", LR"(Kestrune\K.exe)"},
       R"(--exe 要写绝对路径："Kestrune\\K.exe")"},
      {{L"on", L"--name", n, L"--exe", LR"(\Kestrune\K.exe)"},
       R"(--exe 要写绝对路径："\\Kestrune\\K.exe")"},
      {{L"on", L"--name", n, L"--exe", LR"(C:K.exe)"}, R"(--exe 要写绝对路径："C:K.exe")"},
      {{L"status", L"--name", n, L"--exe", L"a.exe"}, R"(--exe 要写绝对路径："a.exe")"},
      // A line break ends the command where Windows reads the value.
      {{L"on", L"--name", n, L"--command", L"\"C:\\a.exe\"\n--x"},
       R"(--command 不能有换行和控制字符："\"C:\\a.exe\"\n--x")"},
      {{L"on", L"--name", n, L"--command", L"C:\\a.exe\r"},
       R"(--command 不能有换行和控制字符："C:\\a.exe\r")"},
      {{L"on", L"--name", n, L"--command", L"C:\\a.exe\x01"},
       R"(--command 不能有换行和控制字符："C:\\a.exe\x01")"},
      // What Windows would not run at logon: one character too many, in
      // UTF-16, built or given.
      {{L"on", L"--name", n, L"--command", L"C:\\" + std::wstring(258, L'程')},
       "开机时跑的命令行最多 260 个字符，这条有 261 个"},
      {{L"on", L"--name", n, L"--exe", L"C:\\" + std::wstring(20000, L'x')},
       "开机时跑的命令行最多 260 个字符，这条有 20005 个"},
      {{L"on", L"--name", n, L"--exe", L"C:\\" + std::wstring(200, L'x'), L"--arg",
        std::wstring(60, L'y')},
       "开机时跑的命令行最多 260 个字符，这条有 266 个"},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L""}, "--arg 不能是空的"},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"a\nb"},
       R"(--arg 不能有换行和控制字符："a\nb")"},
      {{L"on", L"--name", n, L"--exe", LR"(C:\a.exe)", L"--arg", L"a\rb"},
       R"(--arg 不能有换行和控制字符："a\rb")"},
  };
  for (const auto& c : cases) {
    ExeRun r = autostart(c.args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune-helper: " + c.err + "\n");
    EXPECT_FALSE(getRaw(kRunKey, name)) << c.err;
  }
}

TEST_F(Autostart, EmptyNameIsRefused) {
  const bool hadDefault = getRaw(kRunKey, "").has_value();
  for (const wchar_t* sub : {L"on", L"off", L"status"}) {
    ExeRun r = autostart({sub, L"--name", L"", L"--command", L"x.exe"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u) << fromWide(sub);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune-helper: --name 不能是空的\n");
  }
  EXPECT_EQ(getRaw(kRunKey, "").has_value(), hadDefault) << "the Run key's default value";
}

// What Windows runs at logon is the Run value split as CommandLineToArgvW
// splits it: that gives back exactly the program and the arguments asked
// for.
TEST_F(Autostart, RunValueSplitsBackIntoExeAndArgs) {
  struct Case {
    std::wstring exe;
    std::vector<std::wstring> args;
  } cases[] = {
      {LR"(C:\Program Files\Kestrune\Kestrune.exe)", {L"--autostart"}},
      {LR"(C:\K\k.exe)", {}},
      {LR"(D:\程序 目录\k.exe)", {L"中文", L"--x=1"}},
      {LR"(\\server\share\k.exe)", {LR"(C:\dir\)", LR"(a\\b)", L"\\", L"-"}},
      {LR"(C:\k.exe)", {L"--a", L"--a", L"{}", L"%PATH%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fromWide(c.exe));
    const std::string name = newName();
    std::vector<std::wstring> args{L"on", L"--name", toWide(name), L"--exe", c.exe};
    for (const auto& a : c.args) {
      args.push_back(L"--arg");
      args.push_back(a);
    }
    ExeRun r = autostart(args);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    const auto value = runText(name);
    ASSERT_TRUE(value);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(toWide(*value).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> got(argv, argv + argc);
    LocalFree(argv);
    std::vector<std::wstring> want{c.exe};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(got, want) << *value;
  }
}

TEST_F(Autostart, UnknownOptionFailsWithOptionList) {
  ExeRun r = autostart({L"on", L"--nosuch"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("autostart on"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Run 里的值名"), std::string::npos) << r.err;
}

// With HKEY_CURRENT_USER mapped to an empty key of the test's own, there is
// no Run key at all: not present, and switching off succeeds.
TEST_F(Autostart, NoRunKeyAtAll) {
  const std::string root = "Software\\KestruneTest\\" + newName();
  kh::winsys::RegKey empty;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toWide(root).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, empty.receive(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, empty.get()), ERROR_SUCCESS);
  auto st = kh::winsys::AutostartStatus("Kestrune");
  kh::Status off = kh::winsys::SetAutostart("Kestrune", "", false);
  HKEY probe = nullptr;
  const LSTATUS runKey =
      RegOpenKeyExW(HKEY_CURRENT_USER, toWide(kRunKey).c_str(), 0, KEY_QUERY_VALUE, &probe);
  if (probe) RegCloseKey(probe);
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegDeleteTreeW(HKEY_CURRENT_USER, toWide(root).c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KestruneTest");  // only when empty

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->present);
  EXPECT_EQ(st->command, "");
  EXPECT_FALSE(st->disabled);
  EXPECT_TRUE(off) << off.error().message();
  EXPECT_EQ(runKey, ERROR_FILE_NOT_FOUND) << "switching off created nothing";
}

}  // namespace
