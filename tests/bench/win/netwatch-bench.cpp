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
#include <vector>

#include "winsys/util.h"
// The test's piped child, shared with the tests.
#include "piped_child.h"
#include "winsys_fixture.h"

namespace {

// User plus kernel time of a process, in seconds, as Windows keeps it.
double cpuSeconds(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    return static_cast<double>(static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

std::string readAll(const std::wstring& path) {
  kh::winsys::Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (h && ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

// Wine's processes are Linux
// processes, though, and Linux's process table is visible through the Z:
// drive: find the one whose command line is exe's with word, and read its
// times from there.
std::wstring linuxStatPath(const std::string& exe, const std::string& word) {
  const std::string want = exe + '\0' + word + '\0';
  std::wstring found;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(L"Z:\\proc\\*", &fd);
  if (f == INVALID_HANDLE_VALUE) return {};
  do {
    const std::wstring name = fd.cFileName;
    if (name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    if (readAll(L"Z:\\proc\\" + name + L"\\cmdline").rfind(want, 0) != 0) continue;
    if (!found.empty()) {  // two of them: which one is ours is unknown
      found.clear();
      break;
    }
    found = L"Z:\\proc\\" + name + L"\\stat";
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  return found;
}

// utime + stime of a Linux process (all its threads), in seconds; the clock
// tick is Linux's usual 100 Hz.
double linuxCpuSeconds(const std::wstring& statPath) {
  const std::string stat = readAll(statPath);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is field 3, utime 14, stime 15.
  std::vector<std::string> fields;
  size_t i = close + 2;
  while (i < stat.size() && fields.size() < 13) {
    const size_t sp = stat.find(' ', i);
    fields.push_back(stat.substr(i, sp - i));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / 100.0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int seconds = argc > 1 ? _wtoi(argv[1]) : 60;
  const std::string exe = kh::winsys::fromWide(khtest::helperExe());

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
  // Wine's answer for another process is not its whole CPU time (often
  // none at all); Linux's own account of it is.
  const bool windowsTimes = !khtest::underWine();
  const std::wstring stat = windowsTimes ? std::wstring() : linuxStatPath(exe, "netwatch");
  if (!windowsTimes && stat.empty()) {
    std::fprintf(stderr, "cannot find netwatch among the Linux processes\n");
    return 1;
  }
  auto cpu = [&] { return windowsTimes ? cpuSeconds(child.process()) : linuxCpuSeconds(stat); };
  const double cpu0 = cpu();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = cpu();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto extra = child.readLine(std::chrono::milliseconds(0));

  child.closeIn();
  auto code = child.waitExit(std::chrono::seconds(10));

  std::printf(
      "FIGURE netwatch idle CPU: %.3f %% of %.1f s wall (%.1f ms CPU after the first "
      "line, %.1f ms before it, from %s; lines meanwhile: %d; exit %s)\n",
      100.0 * (cpu1 - cpu0) / wall, wall, 1000.0 * (cpu1 - cpu0), 1000.0 * cpu0,
      windowsTimes ? "GetProcessTimes" : "Linux /proc", extra ? 1 : 0,
      code ? std::to_string(*code).c_str() : "none");
  return 0;
}
