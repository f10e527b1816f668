#include "winsys/util.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace kh::winsys {

void restrictDllSearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

FARPROC systemProc(const wchar_t* dll, const char* name) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mu);
  auto it = loaded.find(dll);
  if (it == loaded.end()) {
    HMODULE m = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return nullptr;
    it = loaded.emplace(dll, m).first;
  }
  return GetProcAddress(it->second, name);
}

void cancelChangeNotify(HANDLE h) {
  // Bound by name: the IP Helper library is not one of the system's known
  // DLLs, so it must never be resolved through the import table.
  using Fn = DWORD WINAPI(HANDLE);
  static Fn* cancel = systemFunc<Fn>(L"iphlpapi.dll", "CancelMibChangeNotify2");
  if (cancel) cancel(h);
}

}  // namespace kh::winsys
