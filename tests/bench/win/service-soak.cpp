// service-soak.exe: endurance of the real service over its pipe (not part
// of scripts/test). It runs kestrune-helper.exe `run` (beside this
// program's folder) with the stand-in sing-box and drives it with three
// connections at once: start/stop cycles on the first, a `logs` long poll on
// the second, `status` polls on the third. Every reply must be valid JSON
// and ok (a start refused with a well-formed error is counted and the soak
// goes on), and the service must never have more than one child. It prints the
// service's handle count, thread count and private memory after the first
// cycle, at cycle 1,000, every 5,000 cycles and at the end.
//
//   service-soak [CYCLES]     (default 10000)
#include <winsock2.h>
// The socket headers come before windows.h.
#include <windows.h>
#include <winternl.h>
// After windows.h: it needs its types.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/util.h"
#include "wire/protocol.h"
// Small file and port helpers, shared with the tests.
#include "eventually.h"
#include "winsys_fixture.h"

namespace {

using namespace std::chrono_literals;
using kh::winsys::fromWide;
using kh::winsys::toWide;

struct Usage {
  unsigned long handles = 0, threads = 0;
  double privateMiB = -1;
};

// Handle and thread counts from the system's process list (they are right
// under Wine too); private memory from there, or from the host's process
// table when the system reports none (Wine).
Usage usageOf(DWORD pid, const std::string& word) {
  Usage u;
  using Fn = NTSTATUS NTAPI(ULONG, PVOID, ULONG, PULONG);
  static Fn* query = kh::winsys::systemFunc<Fn>(L"ntdll.dll", "NtQuerySystemInformation");
  std::vector<char> buf(1 << 20);
  ULONG need = 0;
  while (query && query(5 /* SystemProcessInformation */, buf.data(),
                        static_cast<ULONG>(buf.size()), &need) == static_cast<NTSTATUS>(0xC0000004))
    buf.resize(std::max<size_t>(buf.size() * 2, need));
  for (size_t off = 0; query && off + sizeof(SYSTEM_PROCESS_INFORMATION) <= buf.size();) {
    const auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + off);
    if (reinterpret_cast<uintptr_t>(p->UniqueProcessId) == pid) {
      u.handles = p->HandleCount;
      u.threads = p->NumberOfThreads;
      if (p->PrivatePageCount > 0)
        u.privateMiB = static_cast<double>(p->PrivatePageCount) / (1 << 20);
      break;
    }
    if (p->NextEntryOffset == 0) break;
    off += p->NextEntryOffset;
  }
  if (u.privateMiB <= 0 && khtest::underWine()) {
    // The host's view: anonymous resident memory of the process whose
    // command line holds the word.
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(L"Z:\\proc\\*", &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        if (fd.cFileName[0] < L'0' || fd.cFileName[0] > L'9') continue;
        const std::string dir = "Z:\\proc\\" + fromWide(fd.cFileName);
        std::string cmd = khtest::readFile(dir + "\\cmdline");
        for (char& c : cmd)
          if (c == '\0') c = ' ';
        if (cmd.find(word) == std::string::npos || cmd.find("service-soak") != std::string::npos)
          continue;
        const std::string status = khtest::readFile(dir + "\\status");
        if (const size_t at = status.find("RssAnon:"); at != std::string::npos) {
          u.privateMiB = std::atof(status.c_str() + at + 8) / 1024.0;
          break;
        }
      } while (FindNextFileW(f, &fd));
      FindClose(f);
    }
  }
  return u;
}

// Children of pid running the stand-in.
int childrenOf(DWORD pid) {
  kh::winsys::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return -1;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
    if (e.th32ParentProcessID == pid && std::wstring_view(e.szExeFile) == L"fake-singbox.exe") ++n;
  return n;
}

class Client {
 public:
  explicit Client(const std::string& pipe) {
    khtest::eventually(
        [&] {
          if (auto c = kh::winsys::DialPipe(pipe, 1s)) conn_ = std::move(*c);
          return conn_ != nullptr;
        },
        30s, 100ms);
    if (conn_) reader_ = std::make_unique<kh::LineReader>(*conn_);
  }
  bool valid() const { return conn_ != nullptr; }
  // The reply, parsed; an error when it is not valid JSON or not ok (with
  // the reply kept in lastRefusal).
  kh::Result<kh::json::Value> call(const std::string& line) {
    lastRefusal.clear();
    const std::string text = line + "\n";
    if (!conn_->write(text.data(), text.size())) return kh::Error("write failed");
    conn_->setReadDeadline(kh::StreamClock::now() + 60s);
    auto reply = reader_->readLine();
    if (!reply) return reply.error();
    auto v = kh::json::parse(*reply);
    if (!v) return kh::Error("invalid JSON: " + *reply);
    const kh::json::Value* ok = v->find("ok");
    if (!ok || !ok->isBool() || !ok->boolValue()) {
      lastRefusal = *reply;
      return kh::Error("not ok: " + *reply);
    }
    return v;
  }
  std::string lastRefusal;

 private:
  std::unique_ptr<kh::winsys::PipeConn> conn_;
  std::unique_ptr<kh::LineReader> reader_;
};

void print(const char* when, const Usage& u) {
  std::printf("%-14s handles %lu, threads %lu, private memory %.2f MiB\n", when, u.handles,
              u.threads, u.privateMiB);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int cycles = argc > 1 ? _wtoi(argv[1]) : 10000;
  const std::string exe = fromWide(khtest::helperExe());
  khtest::TempDir dir("soak");
  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string pipe = "\\\\.\\pipe\\kh-soak-" + tag;

  kh::winsys::Command cmd;
  cmd.path = exe;
  cmd.args = {"run",     "--socket",    pipe,         "--singbox",        khtest::fakeSingbox(),
              "--state", dir / "state", "--settings", dir / "helper.json"};
  auto helper = kh::winsys::Launch(cmd);
  if (!helper) {
    std::printf("launch failed: %s\n", helper.error().message().c_str());
    return 1;
  }
  struct Reaper {
    kh::winsys::Child& c;
    ~Reaper() {
      (void)c.process.Kill(0);
      (void)c.process.WaitFor(10s);
    }
  } reaper{*helper};
  const DWORD pid = static_cast<DWORD>(helper->process.pid());

  Client driver(pipe), poller(pipe), statuser(pipe);
  if (!driver.valid() || !poller.valid() || !statuser.valid()) {
    std::printf("no pipe\n");
    return 1;
  }
  std::atomic<bool> done{false};
  std::atomic<long> bad{0}, logLines{0}, statuses{0}, maxChildren{0};
  // Starts answered with a well-formed error (Wine's process creation
  // fails now and then under load): the service reported it as designed,
  // so the soak goes on and counts them.
  long refused = 0;
  std::thread logs([&] {
    int64_t after = 0;
    while (!done) {
      auto r = poller.call(R"({"id":1,"method":"logs","params":{"after":)" + std::to_string(after) +
                           R"(,"wait_ms":2000}})");
      if (!r) {
        std::printf("logs: %s\n", r.error().message().c_str());
        ++bad;
        return;
      }
      const auto* res = r->find("result");
      if (const auto* next = res ? res->find("next") : nullptr)
        after = std::stoll(next->numberText());
      if (const auto* lines = res ? res->find("lines") : nullptr)
        logLines += static_cast<long>(lines->items().size());
    }
  });
  std::thread status([&] {
    while (!done) {
      if (auto r = statuser.call(R"({"id":2,"method":"status"})"); !r) {
        std::printf("status: %s\n", r.error().message().c_str());
        ++bad;
        return;
      }
      ++statuses;
      const long n = childrenOf(pid);
      if (n > maxChildren) maxChildren = n;
      Sleep(10);
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  int done_cycles = 0;
  for (int i = 1; i <= cycles && bad == 0; ++i) {
    const std::string config =
        R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
        std::to_string(khtest::freePort()) + R"("}},"fake":{}})";
    auto started = driver.call(R"({"id":3,"method":"start","params":{"config":)" + config +
                               R"(,"wait_ms":10000}})");
    const std::string refusal = started ? std::string() : driver.lastRefusal;
    auto stopped = driver.call(R"({"id":4,"method":"stop","params":{"grace_ms":100}})");
    if (!stopped || (!started && refusal.empty())) {
      std::printf("cycle %d: %s\n", i,
                  (!stopped ? stopped.error() : started.error()).message().c_str());
      ++bad;
      break;
    }
    if (!started) {
      std::printf("cycle %d: start refused: %s\n", i, refusal.c_str());
      ++refused;
    }
    done_cycles = i;
    if (i == 1) print("after cycle 1", usageOf(pid, pipe));
    if (i == 1000 || i % 5000 == 0) {
      char when[32];
      std::snprintf(when, sizeof when, "at cycle %d", i);
      print(when, usageOf(pid, pipe));
    }
    if (i % 500 == 0) {
      std::printf("  %d cycles, %.0f s\n", i,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  done = true;
  logs.join();
  status.join();
  Sleep(5000);  // the system's thread pool retires idle workers
  print("at the end", usageOf(pid, pipe));
  std::printf(
      "%d cycles, %ld log lines, %ld status replies, at most %ld child(ren), %ld bad, %ld starts "
      "refused\n",
      done_cycles, logLines.load(), statuses.load(), maxChildren.load(), bad.load(), refused);
  return bad == 0 && maxChildren <= 1 ? 0 : 1;
}
