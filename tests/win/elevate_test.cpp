// Elevation. Wine runs every process elevated and never shows a prompt, so
// the declined prompt and the record passed to the shell come through the
// ShellExecuteFn seam; the real call starts and waits for the stand-in.
#include "winsys/elevate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include "base/cmdline.h"
#include "test_locks.h"
#include "winsys/proc.h"
#include "winsys_fixture.h"

namespace kh::winsys {
namespace {

using namespace std::chrono_literals;
using khtest::TempDir;

// Some of these go through the real shell, all run alone.
KH_LOCKED_SUITE(Elevate, khtest::kAlone);

TEST_F(Elevate, ElevatedAndFilteredTokens) {
  Handle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()));
  EXPECT_EQ(IsElevated(), isTokenElevated(token.get()));
  if (khtest::underWine()) {
    EXPECT_TRUE(IsElevated());
  }
  // The linked token is the other half of an administrator's pair: the
  // filtered one of an elevated process, the elevated one of a filtered one.
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &size))
    GTEST_SKIP() << "no linked token (not an administrator)";
  Handle other(linked.LinkedToken);
  EXPECT_NE(isTokenElevated(other.get()), IsElevated());
  EXPECT_FALSE(isTokenElevated(nullptr));
}

TEST_F(Elevate, CancelledErrorIsOneValue) {
  const Error& a = CancelledError();
  const Error& b = CancelledError();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.message(), "用户取消了");
  EXPECT_TRUE(isCancelled(a));
  EXPECT_TRUE(isCancelled(a.wrap("repair：")));
  EXPECT_FALSE(isCancelled(sysError("", ERROR_CANCELLED)));
}

TEST_F(Elevate, RecordPassedToTheShell) {
  SHELLEXECUTEINFOW seen{};
  std::wstring verb, file, params;
  auto r = RunElevated("C:\\Program Files\\K\\kestrune-helper.exe", "install --allow-session-user",
                       180s, [&](SHELLEXECUTEINFOW* info) {
                         seen = *info;
                         verb = info->lpVerb;
                         file = info->lpFile;
                         params = info->lpParameters;
                         info->hProcess = nullptr;
                         return TRUE;
                       });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "拿不到提升后的进程");
  EXPECT_EQ(seen.cbSize, 112u);
  EXPECT_EQ(seen.fMask, 0x540u);
  EXPECT_EQ(seen.hwnd, nullptr);
  EXPECT_EQ(verb, L"runas");
  EXPECT_EQ(file, L"C:\\Program Files\\K\\kestrune-helper.exe");
  EXPECT_EQ(params, L"install --allow-session-user");
  EXPECT_EQ(seen.lpDirectory, nullptr);
  EXPECT_EQ(seen.nShow, 0);
  EXPECT_EQ(seen.lpIDList, nullptr);
  EXPECT_EQ(seen.lpClass, nullptr);
  EXPECT_EQ(seen.hkeyClass, nullptr);
  EXPECT_EQ(seen.dwHotKey, 0u);
}

TEST_F(Elevate, ShellFailures) {
  struct Case {
    DWORD code;
    bool cancelled;
  } cases[] = {
      {ERROR_CANCELLED, true}, {ERROR_FILE_NOT_FOUND, false}, {ERROR_ACCESS_DENIED, false}};
  for (const auto& c : cases) {
    auto r = RunElevated("x.exe", "", 1s, [&](SHELLEXECUTEINFOW*) {
      SetLastError(c.code);
      return FALSE;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(isCancelled(r.error()), c.cancelled);
    if (c.cancelled) {
      EXPECT_EQ(&r.error().message(), &CancelledError().message()) << "the very same error";
    } else {
      EXPECT_EQ(r.error().message(), "ShellExecuteEx：" + errorText(c.code));
      EXPECT_EQ(r.error().systemCode(), std::optional<uint32_t>(c.code));
    }
  }
}

// What goes wrong after the start is the system's own error, which repair
// shows as it is.
TEST_F(Elevate, WaitAndExitCodeFailuresAreTheSystemErrors) {
  struct Case {
    const char* what;
    DWORD access;  // of the handle given as the started process
    DWORD code;
  } cases[] = {
      {"no exit code: not a process", EVENT_ALL_ACCESS, ERROR_INVALID_HANDLE},
      {"no wait: no right to", EVENT_MODIFY_STATE, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    ASSERT_TRUE(event.valid());
    HANDLE given = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &given,
                                c.access, FALSE, 0));
    auto r = RunElevated("x.exe", "", 1s, [&](SHELLEXECUTEINFOW* info) {
      info->hProcess = given;  // RunElevated closes it
      return TRUE;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().systemCode(), std::optional<uint32_t>(c.code));
    EXPECT_EQ(r.error().message(), errorText(c.code));
  }
}

std::string runParams(const std::string& dir) {
  return quoteCmd("run", {"-c", dir + "\\config.json", "-D", dir, "--disable-color"});
}

TEST_F(Elevate, ExitCodeOfTheElevatedProgram) {
  TempDir dir("elev with blank");
  (void)khtest::fakeRun(dir.path(), R"({"exit_after_ms":0,"exit_code":5})");
  auto r = RunElevated(khtest::fakeSingbox(), runParams(dir.path()), 30s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 5u);
}

TEST_F(Elevate, TimeLimitLeavesTheProgramRunning) {
  TempDir dir("elev");
  // A copy of its own, so the started process can be found by its path.
  const std::string exe = dir / "fake-singbox.exe";
  ASSERT_TRUE(CopyFileW(toWide(khtest::fakeSingbox()).c_str(), toWide(exe).c_str(), FALSE));
  (void)khtest::fakeRun(dir.path(), R"({"max_life_ms":30000})");
  auto r = RunElevated(exe, runParams(dir.path()), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "等了 300ms 还没装完");

  std::vector<int> found;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    const int pid = static_cast<int>(e.th32ProcessID);
    auto image = ProcessImage(pid);
    if (image && SamePath(*image, exe)) found.push_back(pid);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(ProcessAlive(found[0]));
  EXPECT_TRUE(KillProcess(found[0], 1));
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(found[0])));
  if (h) WaitForSingleObject(h.get(), 5000);
}

TEST_F(Elevate, RealShellReportsAMissingProgram) {
  auto r = RunElevated("C:\\no\\such\\program.exe", "", 5s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(isCancelled(r.error()));
  EXPECT_EQ(r.error().message().rfind("ShellExecuteEx：", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace kh::winsys
