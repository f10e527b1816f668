#include "winsys/elevate.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/goquote.h"
#include "base/timefmt.h"
#include "winsys/util.h"

namespace kh::winsys {

bool isTokenElevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size))
    return false;
  return elevation.TokenIsElevated != 0;
}

bool IsElevated() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return false;
  return isTokenElevated(token.get());
}

const Error& CancelledError() {
  static const Error cancelled = Error::kind(ErrorKind::Cancelled, "用户取消了");
  return cancelled;
}

bool isCancelled(const Error& err) { return err.is(ErrorKind::Cancelled); }

Result<uint32_t> RunElevated(std::string_view program, std::string_view params,
                             std::chrono::milliseconds limit, const ShellExecuteFn& exec) {
  for (std::string_view s : {program, params})
    if (s.find('\0') != std::string_view::npos)
      return sysError(goQuote(s) + " 里有 NUL：", ERROR_INVALID_PARAMETER);
  const std::wstring verb = L"runas";
  const std::wstring file = toWide(program);
  const std::wstring parameters = toWide(params);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;

  BOOL ok = FALSE;
  if (exec) {
    ok = exec(&info);
  } else {
    using Fn = BOOL WINAPI(SHELLEXECUTEINFOW*);
    auto shellExecute = systemFunc<Fn>(L"shell32.dll", "ShellExecuteExW");
    if (!shellExecute) return sysError("ShellExecuteEx：", ERROR_PROC_NOT_FOUND);
    ok = shellExecute(&info);
  }
  Handle process(info.hProcess);
  if (!ok) {
    const DWORD err = GetLastError();
    if (err == ERROR_CANCELLED) return CancelledError();
    return sysError("ShellExecuteEx：", err);
  }
  if (!process) return Error("拿不到提升后的进程");

  const auto ms = static_cast<DWORD>(std::clamp<int64_t>(limit.count(), 0, INFINITE - 1));
  const DWORD w = WaitForSingleObject(process.get(), ms);
  if (w == WAIT_TIMEOUT) return Error(fmt::format("等了 {} 还没装完", durationText(limit)));
  // The system errors as they are: repair shows them as its own.
  if (w != WAIT_OBJECT_0) return lastError("");
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return lastError("");
  return static_cast<uint32_t>(code);
}

}  // namespace kh::winsys
