#include "base/win32.h"

#include <fmt/format.h>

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

Result<std::wstring> finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return lastError("GetFinalPathNameByHandle：");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  constexpr std::wstring_view unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
  if (buf.starts_with(unc)) return L"\\\\" + buf.substr(unc.size());
  if (buf.starts_with(local)) return buf.substr(local.size());
  return buf;
}

bool pathWithin(std::wstring_view path, std::wstring_view tree) {
  while (tree.size() > 1 && tree.back() == L'\\') tree.remove_suffix(1);
  while (path.size() > 1 && path.back() == L'\\') path.remove_suffix(1);
  if (path.size() < tree.size()) return false;
  if (CompareStringOrdinal(path.data(), static_cast<int>(tree.size()), tree.data(),
                           static_cast<int>(tree.size()), TRUE) != CSTR_EQUAL)
    return false;
  return path.size() == tree.size() || path[tree.size()] == L'\\' || tree.back() == L'\\';
}

}  // namespace kh::winsys
