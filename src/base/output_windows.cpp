// Standard streams for the Windows build.
#include <windows.h>

#include "base/output.h"
#include "base/win32.h"

namespace kh {
namespace {

bool writeTo(DWORD which, std::string_view text) {
  if (text.empty()) return true;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = winsys::toWide(text);
    DWORD done = 0;
    return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr) != 0;
  }
  // One WriteFile for the whole text unless the pipe takes it in pieces.
  while (!text.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) || done == 0)
      return false;
    text.remove_prefix(done);
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view text) { return writeTo(STD_OUTPUT_HANDLE, text); }
bool writeStderr(std::string_view text) { return writeTo(STD_ERROR_HANDLE, text); }

Result<std::string> readStdin(size_t max) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all reads as an empty one.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::string();
  std::string buf(std::min<size_t>(max, 1u << 20), '\0');
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::string();
    return winsys::sysError("读标准输入失败：", code);
  }
  buf.resize(got);
  return buf;
}

}  // namespace kh
