// service-bench.exe: the service's figures, measured side by side in one run
// with kestrune-helper.exe and the stand-in sing-box beside this program's
// folder. Prints them; asserts nothing.
//
//   status round trips  `status` requests per second on one connection to a
//                       running `run`, divided by the rate of a bare echo
//                       server (this program again) that reads a line and
//                       writes a line over the same pipe transport
//   idle memory         private bytes of the idle service minus those of a
//                       trivial console program (this program again, asleep)
//   size                the executable's size
//
//   service-bench [ROUND_TRIPS]
//   service-bench echo PIPE      (the echo server)
//   service-bench idle           (the trivial program)
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/util.h"
// Small file helpers, shared with the tests.
#include "winsys_fixture.h"

namespace {

using namespace std::chrono_literals;
using kh::winsys::fromWide;
using kh::winsys::toWide;
using Clock = std::chrono::steady_clock;

std::string selfPath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), 32768);
  return fromWide(std::wstring_view(buf.data(), n));
}

std::string dirOf(const std::string& p) { return p.substr(0, p.find_last_of('\\')); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int echo(const std::string& pipe) {
  auto l = kh::winsys::ListenPipe(pipe, kh::winsys::kPipeBaseSDDL);
  if (!l) return 3;
  for (;;) {
    auto conn = (*l)->accept();
    if (!conn) return 0;
    kh::LineReader r(**conn);
    for (;;) {
      auto line = r.readLine();
      if (!line) break;
      *line += '\n';
      if (!(*conn)->write(line->data(), line->size())) break;
    }
  }
}

std::unique_ptr<kh::winsys::PipeConn> dialWhenUp(const std::string& pipe) {
  for (int i = 0; i < 300; ++i) {
    if (auto c = kh::winsys::DialPipe(pipe, 1s)) return std::move(*c);
    Sleep(100);
  }
  return nullptr;
}

// Round trips per second of one request line on one connection.
double roundTrips(kh::Stream& conn, const std::string& request, int n) {
  kh::LineReader r(conn);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!conn.write(request.data(), request.size())) return -1;
    if (!r.readLine()) return -1;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Under Wine another process's counters read as zero; the host's process
// table has them. The process is found by a unique word on its command line.
double hostPrivateMiB(const std::string& word) {
  WIN32_FIND_DATAW fd;
  std::unique_ptr<void, decltype(&FindClose)> f(FindFirstFileW(L"Z:\\proc\\*", &fd), &FindClose);
  if (f.get() == INVALID_HANDLE_VALUE) {
    (void)f.release();
    return -1;
  }
  double mib = -1;
  do {
    const std::wstring dir = L"Z:\\proc\\" + std::wstring(fd.cFileName);
    if (fd.cFileName[0] < L'0' || fd.cFileName[0] > L'9') continue;
    std::string cmd = khtest::readFile(fromWide(dir) + "\\cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(word) == std::string::npos) continue;
    // Anonymous resident memory: heap, stacks and written copies of image
    // pages; the image itself is shareable, as on Windows.
    const std::string status = khtest::readFile(fromWide(dir) + "\\status");
    const size_t at = status.find("RssAnon:");
    if (at == std::string::npos) continue;
    const double kib = std::atof(status.c_str() + at + 8);
    if (const size_t t = status.find("Threads:"); t != std::string::npos)
      std::printf("  %s: %d threads\n", word.c_str(), std::atoi(status.c_str() + t + 8));
    mib = kib / 1024.0;
    break;
  } while (FindNextFileW(f.get(), &fd));
  return mib;
}

double privateMiB(HANDLE process, const std::string& word) {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc) &&
      pmc.PrivateUsage > 0)
    return static_cast<double>(pmc.PrivateUsage) / (1024.0 * 1024.0);
  return hostPrivateMiB(word);
}

kh::Result<kh::winsys::Child> launch(const std::string& path, std::vector<std::string> args) {
  kh::winsys::Command c;
  c.path = path;
  c.args = std::move(args);
  return kh::winsys::Launch(c);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wstring_view(argv[1]) == L"echo") return echo(fromWide(argv[2]));
  if (argc >= 2 && std::wstring_view(argv[1]) == L"idle") {
    Sleep(INFINITE);
    return 0;
  }
  const int n = argc > 1 ? _wtoi(argv[1]) : 2000;
  const std::string self = selfPath();
  const std::string tools = dirOf(self);
  const std::string exe = dirOf(tools) + "\\kestrune-helper.exe";
  const khtest::TempDir dir("service-bench");  // outlives the programs below
  const std::string base = dir.path();
  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string helperPipe = "\\\\.\\pipe\\kh-bench-helper-" + tag;
  const std::string echoPipe = "\\\\.\\pipe\\kh-bench-echo-" + tag;

  auto helper =
      launch(exe, {"run", "--socket", helperPipe, "--singbox", tools + "\\fake-singbox.exe",
                   "--state", base + "\\state", "--settings", base + "\\helper.json"});
  auto echoer = launch(self, {"echo", echoPipe});
  const std::string idleWord = "kh-bench-idle-" + tag;
  auto idle = launch(self, {"idle", idleWord});
  // Every way out ends the three.
  struct Reaper {
    std::vector<kh::winsys::Child*> children;
    ~Reaper() {
      for (auto* c : children) {
        (void)c->process.Kill(0);
        (void)c->process.WaitFor(5s);
      }
    }
  } reaper;
  for (auto* c : {&helper, &echoer, &idle})
    if (*c) reaper.children.push_back(&**c);
  if (!helper || !echoer || !idle) {
    std::printf("launch failed\n");
    return 1;
  }
  // Idle before anyone has connected: wait for the pipe without taking it.
  for (int i = 0; i < 300 && !WaitNamedPipeW(toWide(helperPipe).c_str(), 100); ++i) Sleep(100);
  Sleep(1000);
  const double fresh = privateMiB(helper->process.handle(), helperPipe);
  auto hconn = dialWhenUp(helperPipe);
  auto econn = dialWhenUp(echoPipe);
  if (!hconn || !econn) {
    std::printf("no pipe\n");
    return 1;
  }

  // 1. Round trips, alternating rounds so both see the same machine.
  const std::string status = "{\"id\":1,\"method\":\"status\"}\n";
  std::vector<double> h, e;
  (void)roundTrips(*hconn, status, n / 10);  // warm-up
  (void)roundTrips(*econn, status, n / 10);
  for (int round = 0; round < 5; ++round) {
    h.push_back(roundTrips(*hconn, status, n));
    e.push_back(roundTrips(*econn, status, n));
  }
  std::printf("status round trips: service %.0f/s, bare echo %.0f/s (medians of 5 x %d)\n",
              median(h), median(e), n);
  std::printf("FIGURE status_round_trip_ratio %.2f (goal >= 0.9)\n", median(h) / median(e));

  // 2. Idle memory, once both have settled: the system's thread pool keeps
  // its workers (a stack each) for a few seconds after the last request.
  hconn.reset();
  econn.reset();
  Sleep(8000);
  const double svc = privateMiB(helper->process.handle(), helperPipe);
  const double trivial = privateMiB(idle->process.handle(), idleWord);
  std::printf(
      "private memory: idle service %.2f MiB before any connection, %.2f MiB after the round "
      "trips; trivial program %.2f MiB\n",
      fresh, svc, trivial);
  std::printf("FIGURE idle_private_memory_mib %.2f (goal <= 3)\n", fresh - trivial);
  std::printf("FIGURE idle_private_memory_after_use_mib %.2f (goal <= 3)\n", svc - trivial);

  // 3. Size.
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  GetFileAttributesExW(toWide(exe).c_str(), GetFileExInfoStandard, &fa);
  const double size =
      static_cast<double>((static_cast<uint64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow) /
      (1024.0 * 1024.0);
  std::printf("FIGURE exe_size_mib %.2f (goal <= 2)\n", size);

  return 0;
}
