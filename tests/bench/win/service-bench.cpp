// service-bench.exe: the service's figures, measured side by side in one run
// with kestrune-helper.exe and the stand-in sing-box beside this program's
// folder. Prints them; asserts nothing.
//
//   status round trips  `status` requests per second on one connection to a
//                       running `run`, divided by the rate of a bare server
//                       (this program again): blocking ReadFile into 64 KiB,
//                       one WriteFile of a fixed reply as long as the
//                       service's `status` reply per line, no deadlines, no
//                       JSON. The client is as bare (blocking calls on a
//                       synchronous handle) and the same for both, in
//                       alternating rounds. A third series, the same bare
//                       server on an overlapped handle, shows what that
//                       handle mode costs by itself.
//   idle memory         private bytes of the idle service minus those of a
//                       trivial console program (this program again, asleep)
//   size                the executable's size
//
//   service-bench [ROUND_TRIPS]
//   service-bench bare PIPE REPLY_BYTES   (the bare server)
//   service-bench bare-overlapped PIPE REPLY_BYTES
//   service-bench idle                    (the trivial program)
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "winsys/proc.h"
#include "winsys/util.h"
// Small file helpers, shared with the tests.
#include "eventually.h"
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

constexpr int kRounds = 15;
constexpr int kTickMs = 20;
constexpr size_t kTicks = 300;

// The physical limit of the transport: nothing but the two calls per line.
// With `overlapped` the same on an overlapped handle, one event a direction
// for the connection's life, as a server with deadlines and cancellation
// must use: an informative third series, not the baseline.
int bare(const std::string& pipe, size_t replyBytes, bool overlapped) {
  const std::string reply = std::string(replyBytes - 1, 'x') + "\n";
  std::vector<char> buf(65536);
  kh::winsys::Handle rev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  kh::winsys::Handle wev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // One blocking transfer: at once, or after waiting for it.
  auto transfer = [&](HANDLE h, bool reading, char* p, DWORD n, DWORD& moved) {
    if (!overlapped)
      return reading ? ReadFile(h, p, n, &moved, nullptr) : WriteFile(h, p, n, &moved, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = reading ? rev.get() : wev.get();
    const BOOL ok = reading ? ReadFile(h, p, n, nullptr, &ov) : WriteFile(h, p, n, nullptr, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) return FALSE;
    return GetOverlappedResult(h, &ov, &moved, TRUE);
  };
  for (;;) {
    kh::winsys::Handle h(CreateNamedPipeW(
        toWide(pipe).c_str(), PIPE_ACCESS_DUPLEX | (overlapped ? FILE_FLAG_OVERLAPPED : 0),
        PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE, 1, 65536, 65536, 0, nullptr));
    if (!h) return 3;
    if (overlapped) {
      OVERLAPPED ov{};
      ov.hEvent = rev.get();
      DWORD n = 0;
      if (!ConnectNamedPipe(h.get(), &ov) && GetLastError() == ERROR_IO_PENDING &&
          !GetOverlappedResult(h.get(), &ov, &n, TRUE))
        continue;
    } else if (!ConnectNamedPipe(h.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      continue;
    }
    for (;;) {
      DWORD n = 0;
      if (!transfer(h.get(), true, buf.data(), static_cast<DWORD>(buf.size()), n) || n == 0) break;
      bool ok = true;
      for (DWORD i = 0; i < n && ok; ++i) {
        if (buf[i] != '\n') continue;
        DWORD w = 0;
        ok = transfer(h.get(), false, const_cast<char*>(reply.data()),
                      static_cast<DWORD>(reply.size()), w);
      }
      if (!ok) break;
    }
  }
}

// A client as bare as the baseline server, the same for both servers.
struct BareClient {
  kh::winsys::Handle h;
  std::vector<char> buf = std::vector<char>(65536);
  std::string reply;  // the last reply line, when asked to keep it

  static std::unique_ptr<BareClient> dial(const std::string& pipe) {
    kh::winsys::Handle h;
    khtest::eventually(
        [&] {
          h.reset(CreateFileW(toWide(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr));
          return h.valid();
        },
        30s, 100ms);
    if (!h) return nullptr;
    auto c = std::make_unique<BareClient>();
    c->h = std::move(h);
    return c;
  }
  // One request, one reply line; the reply's length, 0 on failure.
  size_t call(const std::string& request, bool keep = false) {
    DWORD w = 0;
    if (!WriteFile(h.get(), request.data(), static_cast<DWORD>(request.size()), &w, nullptr))
      return 0;
    size_t total = 0;
    if (keep) reply.clear();
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0)
        return 0;
      total += n;
      if (keep) reply.append(buf.data(), n);
      if (buf[n - 1] == '\n') return total;
    }
  }
};

// Round trips per second of one request line on one connection.
double roundTrips(BareClient& c, const std::string& request, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (c.call(request) == 0) return -1;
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
  if (argc >= 4 && std::wstring_view(argv[1]).starts_with(L"bare"))
    return bare(fromWide(argv[2]), static_cast<size_t>(std::max(2, _wtoi(argv[3]))),
                std::wstring_view(argv[1]) == L"bare-overlapped");
  if (argc >= 2 && std::wstring_view(argv[1]) == L"idle") {
    Sleep(INFINITE);
    return 0;
  }
  const int n = argc > 1 ? _wtoi(argv[1]) : 3000;
  const std::string self = selfPath();
  const std::string exe = fromWide(khtest::helperExe());
  const khtest::TempDir dir("service-bench");  // outlives the programs below
  const std::string base = dir.path();
  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string helperPipe = "\\\\.\\pipe\\kh-bench-helper-" + tag;
  const std::string barePipe = "\\\\.\\pipe\\kh-bench-bare-" + tag;
  const std::string overlappedPipe = "\\\\.\\pipe\\kh-bench-overlapped-" + tag;

  auto helper = launch(exe, {"run", "--socket", helperPipe, "--singbox", khtest::fakeSingbox(),
                             "--state", base + "\\state", "--settings", base + "\\helper.json"});
  const std::string idleWord = "kh-bench-idle-" + tag;
  auto idle = launch(self, {"idle", idleWord});
  // Launched once the length of a `status` reply is known.
  std::optional<kh::winsys::Child> bareServer, overlappedServer;
  // Every way out ends them all.
  struct Reaper {
    std::vector<kh::winsys::Child*> children;
    ~Reaper() {
      for (auto* c : children) {
        (void)c->process.Kill(0);
        (void)c->process.WaitFor(5s);
      }
    }
  } reaper;
  for (auto* c : {&helper, &idle})
    if (*c) reaper.children.push_back(&**c);
  if (!helper || !idle) {
    std::printf("launch failed\n");
    return 1;
  }
  // Idle before anyone has connected: wait for the pipe without taking it.
  khtest::eventually([&] { return WaitNamedPipeW(toWide(helperPipe).c_str(), 100) != 0; }, 60s,
                     100ms);
  Sleep(1000);
  const double fresh = privateMiB(helper->process.handle(), helperPipe);
  auto hconn = BareClient::dial(helperPipe);
  const std::string status = "{\"id\":1,\"method\":\"status\"}\n";
  const size_t replyBytes = hconn ? hconn->call(status) : 0;
  if (replyBytes == 0) {
    std::printf("no reply from the service\n");
    return 1;
  }
  for (auto [mode, pipe, server] :
       {std::tuple{"bare", &barePipe, &bareServer},
        std::tuple{"bare-overlapped", &overlappedPipe, &overlappedServer}}) {
    if (auto b = launch(self, {mode, *pipe, std::to_string(replyBytes)})) {
      server->emplace(std::move(*b));
      reaper.children.push_back(&**server);
    }
  }
  auto bconn = bareServer ? BareClient::dial(barePipe) : nullptr;
  auto oconn = overlappedServer ? BareClient::dial(overlappedPipe) : nullptr;
  if (!bconn || !oconn) {
    std::printf("no bare server\n");
    return 1;
  }

  // 1. Round trips: n on each connection, in short alternating rounds, the
  // order changing from round to round, so all see the same machine. The
  // figure is the median of the rounds' ratios: load that changes between
  // rounds (the machine is shared) moves all sides of a round alike.
  const int perRound = std::max(1, n / kRounds);
  BareClient* conns[3] = {hconn.get(), bconn.get(), oconn.get()};
  std::vector<double> rates[3], ratios, overlappedRatios;
  for (auto* c : conns) (void)roundTrips(*c, status, 200);  // warm-up
  for (int round = 0; round < kRounds; ++round) {
    double r[3];
    for (int k = 0; k < 3; ++k) {
      const int i = (round + k) % 3;
      r[i] = roundTrips(*conns[i], status, perRound);
      rates[i].push_back(r[i]);
    }
    ratios.push_back(r[0] / r[1]);
    overlappedRatios.push_back(r[0] / r[2]);
  }
  std::printf(
      "status round trips (%zu-byte replies), medians of %d rounds x %d: service %.0f/s, bare "
      "server %.0f/s, bare server on an overlapped handle %.0f/s\n",
      replyBytes, kRounds, perRound, median(rates[0]), median(rates[1]), median(rates[2]));
  std::printf("FIGURE status_round_trip_ratio %.2f (goal >= 0.9; median of %d rounds)\n",
              median(ratios), kRounds);
  std::printf(
      "FIGURE status_round_trip_ratio_overlapped %.2f (no goal; against the bare server on an "
      "overlapped handle, which deadlines and cancellation need)\n",
      median(overlappedRatios));

  // 2. Idle memory, once both have settled: the system's thread pool keeps
  // its workers (a stack each) for a few seconds after the last request.
  hconn.reset();
  bconn.reset();
  oconn.reset();
  Sleep(8000);
  const double svc = privateMiB(helper->process.handle(), helperPipe);
  const double trivial = privateMiB(idle->process.handle(), idleWord);
  std::printf(
      "private memory: idle service %.2f MiB before any connection, %.2f MiB after the round "
      "trips; trivial program %.2f MiB\n",
      fresh, svc, trivial);
  std::printf("FIGURE idle_private_memory_mib %.2f (goal <= 3)\n", fresh - trivial);
  std::printf("FIGURE idle_private_memory_after_use_mib %.2f (goal <= 3)\n", svc - trivial);

  // 3. Long-poll wake-up through the pipe: the stand-in writes a line with
  // its performance counter every few milliseconds; a client waiting in
  // `logs` sees it in the reply. Counters are machine-wide.
  if (auto lconn = BareClient::dial(helperPipe)) {
    const std::string cfg =
        R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
        std::to_string(khtest::freePort()) + R"("}},"fake":{"tick_ms":)" + std::to_string(kTickMs) +
        R"(,"max_life_ms":120000}})";
    lconn->call(
        R"({"id":2,"method":"start","params":{"config":)" + cfg + R"(,"wait_ms":10000}})" + "\n",
        true);
    if (lconn->reply.find("\"ok\":true") == std::string::npos) {
      std::printf("start failed: %s", lconn->reply.c_str());
    } else {
      LARGE_INTEGER freq;
      QueryPerformanceFrequency(&freq);
      std::vector<double> ms;
      int64_t after = 0;
      for (size_t polls = 0; ms.size() < kTicks && polls < 4 * kTicks; ++polls) {
        if (!lconn->call(R"({"id":3,"method":"logs","params":{"after":)" + std::to_string(after) +
                             R"(,"wait_ms":5000}})" + "\n",
                         true))
          break;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        auto v = kh::json::parse(lconn->reply);
        const kh::json::Value* res = v ? v->find("result") : nullptr;
        if (!res) break;
        const bool first = after == 0;  // the backlog, not a wake-up
        if (const kh::json::Value* next = res->find("next")) after = std::stoll(next->numberText());
        if (first) continue;
        const kh::json::Value* lines = res->find("lines");
        for (const kh::json::Value& l : lines ? lines->items() : std::vector<kh::json::Value>{}) {
          std::string text;
          if (const kh::json::Value* t = l.find("text")) (void)kh::json::decode(*t, text);
          if (text.rfind("tick ", 0) != 0) continue;
          const int64_t at = std::stoll(text.substr(5));
          ms.push_back(1000.0 * static_cast<double>(now.QuadPart - at) /
                       static_cast<double>(freq.QuadPart));
          break;  // the line that woke the poll; later ones waited for nobody
        }
      }
      lconn->call(R"({"id":4,"method":"stop","params":{"grace_ms":2000}})"
                  "\n");
      std::printf("logs wake-ups through the pipe: %zu lines written every %d ms\n", ms.size(),
                  kTickMs);
      std::printf("FIGURE logs_wake_pipe_p50_ms %.2f\n", percentile(ms, 0.5));
      std::printf("FIGURE logs_wake_pipe_p99_ms %.2f (goal <= 20)\n", percentile(ms, 0.99));
    }
  }

  // 4. Size.
  WIN32_FILE_ATTRIBUTE_DATA fa{};
  GetFileAttributesExW(toWide(exe).c_str(), GetFileExInfoStandard, &fa);
  const double size =
      static_cast<double>((static_cast<uint64_t>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow) /
      (1024.0 * 1024.0);
  std::printf("FIGURE exe_size_mib %.2f (goal <= 2)\n", size);

  return 0;
}
