// A pipe client for tests that need a caller in a process of its own (for
// example one started with a restricted token):
//
//   pipe-client PIPE COUNT [LINE...]
//   pipe-client --hold N PIPE
//
// Sends each LINE with a line feed, then copies what comes back to standard
// output until COUNT line feeds have arrived (COUNT < 0: until the end of
// the stream). Exit status 0, or 3 when the pipe cannot be opened.
//
// With --hold: opens N connections that send nothing, prints "open N" once
// they are open and "ended" for each that the other side ends, and exits
// when all have ended.
#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winsys/pipe.h"
#include "winsys/util.h"

namespace {

void out(std::string_view s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

void err(std::string_view s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

int hold(long count, const std::string& pipe) {
  std::vector<std::unique_ptr<kh::winsys::PipeConn>> conns;
  for (long i = 0; i < count; ++i) {
    auto conn = kh::winsys::DialPipe(pipe, std::chrono::seconds(3));
    if (!conn) {
      err(conn.error().message() + "\n");
      return 3;
    }
    conns.push_back(std::move(*conn));
  }
  out("open " + std::to_string(count) + "\n");
  std::mutex mu;
  std::vector<std::thread> readers;
  for (auto& c : conns) {
    readers.emplace_back([&mu, conn = c.get()] {
      char buf[256];
      while (conn->read(buf, sizeof buf)) {
      }
      std::lock_guard lock(mu);
      out("ended\n");
    });
  }
  for (auto& t : readers) t.join();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using kh::winsys::fromWide;
  if (argc == 4 && std::wstring_view(argv[1]) == L"--hold")
    return hold(std::wcstol(argv[2], nullptr, 10), fromWide(argv[3]));
  if (argc < 3) return 2;
  auto conn = kh::winsys::DialPipe(fromWide(argv[1]), std::chrono::seconds(3));
  if (!conn) {
    err(conn.error().message() + "\n");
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
