#include "winsys/util.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace kh::winsys {

std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string fromWide(const wchar_t* utf16) {
  return utf16 ? fromWide(std::wstring_view(utf16)) : std::string();
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  LocalMem owner(buf);
  std::string text;
  if (n > 0 && buf) text = fromWide(std::wstring_view(buf, n));
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return text;
}

Error sysError(std::string_view lead, DWORD code) {
  return Error::system(code, std::string(lead) + errorText(code));
}

Error lastError(std::string_view lead) { return sysError(lead, GetLastError()); }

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

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point)
// dropped.
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "\u00b5s";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    const uint64_t nanos = u % 1000000000ULL;
    std::string s = fracText(secs % 60 * 1000000000ULL + nanos, 9) + "s";
    secs /= 60;
    if (secs > 0) {
      s = std::to_string(secs % 60) + "m" + s;
      secs /= 60;
      if (secs > 0) s = std::to_string(secs) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace kh::winsys
