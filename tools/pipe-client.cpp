// A pipe client for tests that need a caller in a process of its own (for
// example one started with a restricted token):
//
//   pipe-client PIPE COUNT [LINE...]
//
// Sends each LINE with a line feed, then copies what comes back to standard
// output until COUNT line feeds have arrived (COUNT < 0: until the end of
// the stream). Exit status 0, or 3 when the pipe cannot be opened.
#include <windows.h>

#include <chrono>
#include <string>

#include "winsys/pipe.h"
#include "winsys/util.h"

namespace {

void out(std::string_view s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using kh::winsys::fromWide;
  if (argc < 3) return 2;
  auto conn = kh::winsys::DialPipe(fromWide(argv[1]), std::chrono::seconds(3));
  if (!conn) {
    std::string msg = conn.error().message() + "\n";
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg.data(), static_cast<DWORD>(msg.size()), &n,
              nullptr);
    return 3;
  }
  const long count = std::wcstol(argv[2], nullptr, 10);
  for (int i = 3; i < argc; ++i) {
    const std::string line = fromWide(argv[i]) + "\n";
    if (!(*conn)->write(line.data(), line.size())) return 0;
  }
  long seen = 0;
  char buf[65536];
  while (count < 0 || seen < count) {
    auto n = (*conn)->read(buf, sizeof buf);
    if (!n) break;
    out(std::string_view(buf, *n));
    for (size_t i = 0; i < *n; ++i) seen += buf[i] == '\n';
  }
  return 0;
}
