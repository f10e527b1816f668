#include "winsys/wininet.h"

#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "base/goquote.h"
#include "base/timefmt.h"
#include "base/winpath.h"
#include "winsys/known_paths.h"
#include "winsys/peer.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// INTERNET_PER_CONN_OPTIONW and INTERNET_PER_CONN_OPTION_LISTW as the
// Windows headers lay them out.
struct perConnOption {
  DWORD option;
  union {
    DWORD number;
    wchar_t* text;
    FILETIME time;
  } value;
};

struct perConnOptionList {
  DWORD size;
  wchar_t* connection;  // null: the default (LAN) connection
  DWORD optionCount;
  DWORD optionError;
  perConnOption* options;
};

#ifdef _WIN64
static_assert(sizeof(perConnOptionList) == 32);
static_assert(offsetof(perConnOption, value) == 8 && sizeof(perConnOption) == 16);
#endif

constexpr DWORD kPerConnFlags = 1;
constexpr DWORD kPerConnProxyServer = 2;
constexpr DWORD kPerConnProxyBypass = 3;
constexpr DWORD kPerConnAutoConfigUrl = 4;
constexpr DWORD kPerConnFlagsUi = 10;

constexpr DWORD kOptionPerConnection = 75;
constexpr DWORD kOptionSettingsChanged = 39;
constexpr DWORD kOptionRefresh = 37;

using QueryOptionFn = BOOL WINAPI(void* internet, DWORD option, void* buffer, DWORD* length);
using SetOptionFn = BOOL WINAPI(void* internet, DWORD option, void* buffer, DWORD length);

// WinINet is not one of the system's known DLLs: bound by name from the
// system directory, never through the import table.
QueryOptionFn* queryOptionFn() {
  static QueryOptionFn* fn = systemFunc<QueryOptionFn>(L"wininet.dll", "InternetQueryOptionW");
  return fn;
}
SetOptionFn* setOptionFn() {
  static SetOptionFn* fn = systemFunc<SetOptionFn>(L"wininet.dll", "InternetSetOptionW");
  return fn;
}

// A string WinINet allocated for us, copied and released.
std::string takeString(wchar_t* p) {
  if (!p) return "";
  GlobalMem owned(p);
  return fromWide(p);
}

Result<ProxySettings> queryProxy(DWORD flagsOption) {
  auto* query = queryOptionFn();
  if (!query) return lastError("InternetQueryOption：");
  perConnOption opts[4] = {};
  opts[0].option = flagsOption;
  opts[1].option = kPerConnProxyServer;
  opts[2].option = kPerConnProxyBypass;
  opts[3].option = kPerConnAutoConfigUrl;
  perConnOptionList list{};
  list.size = sizeof list;
  list.optionCount = 4;
  list.options = opts;
  DWORD size = sizeof list;
  const BOOL ok = query(nullptr, kOptionPerConnection, &list, &size);
  if (!ok) return lastError("InternetQueryOption：");
  ProxySettings s;
  s.flags = opts[0].value.number;
  s.server = takeString(opts[1].value.text);
  s.bypass = takeString(opts[2].value.text);
  s.autoConfigURL = takeString(opts[3].value.text);
  return s;
}

Result<std::wstring> wideNoNul(const std::string& s) {
  if (s.find('\0') != std::string::npos)
    return Error::system(ERROR_INVALID_PARAMETER, "文本里有 NUL 字符");
  return toWide(s);
}

}  // namespace

Result<ProxySettings> QueryProxy() {
  // Option 10 is missing on older systems (and under Wine); the stored
  // flags are the next best answer.
  if (auto s = queryProxy(kPerConnFlagsUi)) return s;
  return queryProxy(kPerConnFlags);
}

Status SetProxy(uint32_t flags, const std::string& server, const std::string& bypass,
                const std::string& autoConfigURL) {
  auto wServer = wideNoNul(server);
  if (!wServer) return wServer.error();
  auto wBypass = wideNoNul(bypass);
  if (!wBypass) return wBypass.error();
  auto wScript = wideNoNul(autoConfigURL);
  if (!wScript) return wScript.error();

  auto* set = setOptionFn();
  if (!set) return lastError("InternetSetOption：");
  perConnOption opts[4] = {};
  opts[0].option = kPerConnFlags;
  opts[0].value.number = flags | kProxyTypeDirect;  // direct access is always allowed
  opts[1].option = kPerConnProxyServer;
  opts[1].value.text = wServer->data();
  opts[2].option = kPerConnProxyBypass;
  opts[2].value.text = wBypass->data();
  opts[3].option = kPerConnAutoConfigUrl;
  opts[3].value.text = wScript->data();
  perConnOptionList list{};
  list.size = sizeof list;
  list.optionCount = 4;
  list.options = opts;
  if (!set(nullptr, kOptionPerConnection, &list, sizeof list))
    return lastError("InternetSetOption：");
  // Running programs pick the change up; they may not all listen.
  set(nullptr, kOptionSettingsChanged, nullptr, 0);
  set(nullptr, kOptionRefresh, nullptr, 0);
  return {};
}

std::string ProxyLockName() {
  // Without a SID every user of the session shares one lock: slower, never
  // wrong.
  auto sid = CurrentUserSID();
  return "Local\\KestruneSysproxy-" + (sid ? *sid : std::string("user"));
}

Result<HeldMutex> LockProxy(std::chrono::milliseconds wait, const std::function<void()>& waiting) {
  Handle mutex(CreateMutexW(nullptr, FALSE, toWide(ProxyLockName()).c_str()));
  if (!mutex) return lastError("开不了 sysproxy 的锁：");
  const auto ms = static_cast<DWORD>(std::clamp<int64_t>(wait.count(), 0, INFINITE - 1));
  DWORD got = WaitForSingleObject(mutex.get(), 0);
  if (got == WAIT_TIMEOUT && ms > 0) {
    if (waiting) waiting();
    got = WaitForSingleObject(mutex.get(), ms);
  }
  switch (got) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // its holder died: what it left is checked like anything else
      return HeldMutex(mutex.release());
    case WAIT_TIMEOUT:
      return Error(fmt::format("另一个 sysproxy 还在改代理设置，等了 {} 也没等到，过会儿再试",
                               durationText(wait)));
    default:
      return lastError("等 sysproxy 的锁：");
  }
}

namespace {

// "C:\…" or "\\server\share…": nothing about it depends on the current
// drive or directory.
bool isAbsolute(std::string_view p) {
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

}  // namespace

std::string DefaultProxyBackupPath() {
  std::string base = LocalAppDataDir();
  if (!isAbsolute(base)) base = UserCacheDir();
  if (!isAbsolute(base)) return "";
  return cleanWinPath(base + "\\Kestrune\\sysproxy-backup.json");
}

Result<std::string> FullPath(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return sysError(goQuote(path) + " 里有 NUL：", ERROR_INVALID_NAME);
  const std::wstring wide = toWide(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return lastError("GetFullPathName：");
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.resize(n);
  }
}

}  // namespace kh::winsys
