// netwatch-bench.exe [seconds]: what a watching `netwatch` costs while
// nothing changes. Starts the helper next to this program's directory
// (..\kestrune-helper.exe), waits for its first line, then measures its CPU
// time over the given wall time (60 s by default) and prints it as a share.
// Asserts nothing.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "winsys/util.h"
// The test's piped child, shared with the tests.
#include "../tests/win/piped_child.h"

namespace {

std::string selfDir() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), 32768);
  std::string p = kh::winsys::fromWide(std::wstring_view(buf.data(), n));
  return p.substr(0, p.find_last_of('\\'));
}

// User plus kernel time of a process, in seconds.
double cpuSeconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& f) {
    return static_cast<double>(static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int seconds = argc > 1 ? _wtoi(argv[1]) : 60;
  const std::string dir = selfDir();
  const std::string exe = dir.substr(0, dir.find_last_of('\\')) + "\\kestrune-helper.exe";

  khtest::PipedChild child;
  if (!child.start(exe, {"netwatch"})) {
    std::fprintf(stderr, "cannot start %s (error %lu)\n", exe.c_str(), GetLastError());
    return 1;
  }
  auto first = child.readLine(std::chrono::seconds(10));
  if (!first) {
    std::fprintf(stderr, "no first line from netwatch\n");
    return 1;
  }
  const double cpu0 = cpuSeconds(child.process());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpuSeconds(child.process());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto extra = child.readLine(std::chrono::milliseconds(0));

  child.closeIn();
  auto code = child.waitExit(std::chrono::seconds(10));

  std::printf(
      "FIGURE netwatch idle CPU: %.3f %% of %.1f s wall (%.1f ms CPU after the first "
      "line; lines meanwhile: %d; exit %s)\n",
      100.0 * (cpu1 - cpu0) / wall, wall, 1000.0 * (cpu1 - cpu0), extra ? 1 : 0,
      code ? std::to_string(*code).c_str() : "none");
  return 0;
}
