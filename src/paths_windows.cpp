#include <windows.h>

#include "client.h"
#include "paths.h"
#include "winsys/secure.h"
#include "winsys/util.h"

namespace kh {

namespace {

// The directory of this executable, links resolved where possible.
std::string ownDir() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0 || n >= 32768) return "C:\\Program Files\\Kestrune\\helper";
  std::wstring path(buf, n);
  winsys::Handle h(CreateFileW(path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h) {
    DWORD m = GetFinalPathNameByHandleW(h.get(), buf, 32768, FILE_NAME_NORMALIZED);
    if (m > 0 && m < 32768) {
      std::wstring resolved(buf, m);
      // Keep drive-letter form: drop the \\?\ prefix unless it is a UNC path.
      if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0)
        resolved = L"\\\\" + resolved.substr(8);
      else if (resolved.rfind(L"\\\\?\\", 0) == 0)
        resolved = resolved.substr(4);
      path = resolved;
    }
  }
  size_t slash = path.find_last_of(L"\\/");
  return winsys::fromWide(slash == std::wstring::npos ? path : path.substr(0, slash));
}

}  // namespace

std::string winDataDir() { return winsys::ProgramDataDir() + "\\Kestrune"; }

Paths defaultPaths() {
  std::string data = winDataDir();
  return {std::string(kDefaultPipeName), data + "\\helper", ownDir() + "\\sing-box.exe",
          data + "\\helper.json"};
}

std::string defaultLogPath() { return winDataDir() + "\\helper.log"; }

}  // namespace kh
