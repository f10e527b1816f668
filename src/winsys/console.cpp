// Standard output and error for the Windows build.
#include <windows.h>

#include "base/output.h"
#include "winsys/util.h"

namespace kh {
namespace {

void writeTo(DWORD which, std::string_view text) {
  if (text.empty()) return;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = winsys::toWide(text);
    DWORD done = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
    return;
  }
  // One WriteFile for the whole text unless the pipe takes it in pieces.
  while (!text.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) || done == 0)
      return;
    text.remove_prefix(done);
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeTo(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeTo(STD_ERROR_HANDLE, text); }

}  // namespace kh
