// fake-singbox.exe: a stand-in for sing-box in tests and the demo. It has the
// real program's command-line shape (version; check and run with -c FILE -D
// DIR --disable-color) and its outward behaviour: -D is created and entered
// before the configuration is read, logs go to standard error, failures are
// one "FATAL[0000] ..." line and exit code 1, the Clash API address of the
// configuration (experimental.clash_api.external_controller) accepts TCP
// connections once the run is up, and CTRL_BREAK ends the run with code 0.
//
// Everything else is scripted by the member "fake" of the configuration,
// which the helper's policy ignores like any unknown top-level member:
//
//   check_fail          text: check prints "FATAL[0000] <text>" and exits 1
//   check_exit_code     check's exit code without a FATAL line
//   check_output        text written to standard error by check, as is
//   check_output_repeat how many times check_output is written (default 1)
//   check_sleep_ms      check waits this long first
//   listen_delay_ms     run opens the Clash API this long after start
//   exit_after_ms       run exits on its own after this long...
//   exit_code           ...with this code (default 0; up to 4294967295)
//   ignore_break        run ignores CTRL_BREAK and the stop event
//   close_delay_ms      run takes this long to close after a break
//   flood_lines         run prints this many log lines at once
//   long_line           run prints one line of this many bytes
//   output              text written to standard error by run, as is
//   stdout              text written to standard output by run, as is
//   spawn_grandchild    run starts a copy of itself that holds the output
//                       handles for grandchild_ms (default 5000) and prints
//                       "grandchild pid <n>" first
//   print_env           run prints "ENV NAME=value" for each variable
//   print_cwd           run prints "CWD <directory>"
//   tick_ms             run prints "tick <n>" this often, n being the
//                       performance counter when the line is written (for
//                       measuring how soon a reader sees a line)
//   max_life_ms         run ends itself (code 1) after this long, so a
//                       forgotten stand-in cannot outlive a test run by much
//                       (default 300000; 0 = never)
//
// Wine never delivers CTRL_BREAK, so run also treats the named event
// "Local\kestrune-fake-singbox-break-<pid>" as one: tests set it with an
// Interrupter of their own (khtest::fakeBreak in tests/support/winsys_fixture.h).
#include <winsock2.h>
// The socket headers come before windows.h.
#include <fmt/format.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/unicode.h"
#include "winsys/util.h"

namespace {

using kh::winsys::fromWide;
using kh::winsys::Handle;
using kh::winsys::toWide;

const auto kStart = std::chrono::steady_clock::now();

void writeAll(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20)), &n,
                   nullptr) ||
        n == 0)
      return;
    text.remove_prefix(n);
  }
}
void err(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }
void out(std::string_view text) { writeAll(STD_OUTPUT_HANDLE, text); }

int fatal(std::string_view message) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
  err(fmt::format("FATAL[{:04d}] {}\n", secs.count(), message));
  return 1;
}

// "-0700 2006-01-02 15:04:05 INFO message", as sing-box logs without colour.
void logLine(std::string_view level, std::string_view message) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  TIME_ZONE_INFORMATION tz;
  const DWORD zone = GetTimeZoneInformation(&tz);
  long bias = -tz.Bias - (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
  const char sign = bias < 0 ? '-' : '+';
  if (bias < 0) bias = -bias;
  err(fmt::format("{}{:02d}{:02d} {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {} {}\n", sign,
                  bias / 60, bias % 60, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                  level, message));
}

const kh::json::Value* member(const kh::json::Value* v, std::string_view key) {
  if (!v || !v->isObject()) return nullptr;
  const kh::json::Value* found = nullptr;
  // sing-box matches keys without regard to case; the last one wins.
  for (const auto& [k, val] : v->members())
    if (kh::equalFold(k, key)) found = &val;
  return found;
}

struct Script {
  std::string checkFail, checkOutput, output, stdoutText, clashAddr;
  std::optional<uint32_t> checkExitCode;
  int64_t checkOutputRepeat = 1, checkSleepMs = 0, listenDelayMs = 0, exitAfterMs = -1,
          closeDelayMs = 0, floodLines = 0, longLine = 0, grandchildMs = 5000, maxLifeMs = 300000,
          tickMs = 0;
  uint32_t exitCode = 0;
  bool ignoreBreak = false, spawnGrandchild = false, printEnv = false, printCwd = false;
};

int64_t integer(const kh::json::Value* v, int64_t dflt) {
  if (!v || !v->isNumber()) return dflt;
  try {
    return std::stoll(v->numberText());
  } catch (...) {
    return dflt;
  }
}

Script readScript(const kh::json::Value& root) {
  Script s;
  const auto* clash = member(member(&root, "experimental"), "clash_api");
  if (const auto* c = member(clash, "external_controller")) s.clashAddr = c->stringValue();
  const auto* f = member(&root, "fake");
  if (!f) return s;
  auto text = [&](std::string_view k) {
    const auto* v = member(f, k);
    return v ? v->stringValue() : std::string();
  };
  auto flag = [&](std::string_view k) {
    const auto* v = member(f, k);
    return v && v->boolValue();
  };
  s.checkFail = text("check_fail");
  s.checkOutput = text("check_output");
  s.output = text("output");
  s.stdoutText = text("stdout");
  if (const auto* v = member(f, "check_exit_code"))
    s.checkExitCode = static_cast<uint32_t>(integer(v, 0));
  s.checkOutputRepeat = integer(member(f, "check_output_repeat"), 1);
  s.checkSleepMs = integer(member(f, "check_sleep_ms"), 0);
  s.listenDelayMs = integer(member(f, "listen_delay_ms"), 0);
  s.exitAfterMs = integer(member(f, "exit_after_ms"), -1);
  s.exitCode = static_cast<uint32_t>(integer(member(f, "exit_code"), 0));
  s.closeDelayMs = integer(member(f, "close_delay_ms"), 0);
  s.floodLines = integer(member(f, "flood_lines"), 0);
  s.longLine = integer(member(f, "long_line"), 0);
  s.grandchildMs = integer(member(f, "grandchild_ms"), 5000);
  s.maxLifeMs = integer(member(f, "max_life_ms"), 300000);
  s.tickMs = integer(member(f, "tick_ms"), 0);
  s.ignoreBreak = flag("ignore_break");
  s.spawnGrandchild = flag("spawn_grandchild");
  s.printEnv = flag("print_env");
  s.printCwd = flag("print_cwd");
  return s;
}

struct Flags {
  std::string config = "config.json", dir;
  bool ok = true;
  std::string bad;
};

Flags parseFlags(const std::vector<std::string>& args, size_t from) {
  Flags f;
  for (size_t i = from; i < args.size(); ++i) {
    std::string a = args[i], value;
    const size_t eq = a.find('=');
    const bool inlineValue = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inlineValue) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto takeValue = [&](std::string& into) {
      if (inlineValue) {
        into = value;
      } else if (i + 1 < args.size()) {
        into = args[++i];
      } else {
        f.ok = false;
        f.bad = "flag needs an argument: " + a;
      }
    };
    if (a == "-c" || a == "--config") {
      takeValue(f.config);
    } else if (a == "-D" || a == "--directory") {
      takeValue(f.dir);
    } else if (a == "--disable-color") {
    } else {
      f.ok = false;
      f.bad = "unknown flag: " + a;
    }
    if (!f.ok) break;
  }
  return f;
}

// -D is created when missing and entered before the configuration is read,
// so a relative -c is found inside it.
int enterDir(const std::string& dir) {
  if (dir.empty()) return 0;
  const std::wstring w = toWide(dir);
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Like MkdirAll: each missing level, errors ignored.
    for (size_t i = 0; i <= w.size(); ++i)
      if (i == w.size() || ((w[i] == L'\\' || w[i] == L'/') && i > 2))
        CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
  }
  if (!SetCurrentDirectoryW(w.c_str()))
    return fatal(fmt::format("chdir {}: {}", dir, kh::winsys::errorText(GetLastError())));
  return 0;
}

std::optional<kh::json::Value> loadConfig(const std::string& path, int& code) {
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       0, nullptr));
  if (!h) {
    code = fatal(fmt::format("read config at {}: open {}: {}", path, path,
                             kh::winsys::errorText(GetLastError())));
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  auto v = kh::json::parse(text);
  if (!v) {
    code = fatal(fmt::format("decode config at {}: {}", path, v.error().message()));
    return std::nullopt;
  }
  return std::move(*v);
}

int cmdVersion() {
  out("sing-box version 1.13.2\n\n"
      "Environment: go1.25.5 windows/amd64\n"
      "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,"
      "with_tailscale,with_ccm,with_ocm,with_naive_outbound,with_purego,badlinkname,"
      "tfogo_checklinkname0\n"
      "Revision: c0d45aebfadae9988e160c761f32e9edf8e0d8e4\n"
      "CGO: disabled\n");
  return 0;
}

int cmdCheck(const Script& s) {
  if (s.checkSleepMs > 0) Sleep(static_cast<DWORD>(s.checkSleepMs));
  for (int64_t i = 0; i < s.checkOutputRepeat && !s.checkOutput.empty(); ++i) err(s.checkOutput);
  if (!s.checkFail.empty()) return fatal(s.checkFail);
  return static_cast<int>(s.checkExitCode.value_or(0));
}

// ---- run ----

std::atomic<bool> gIgnoreBreak{false};
HANDLE gStop = nullptr;

BOOL WINAPI onCtrl(DWORD type) {
  if (type == CTRL_BREAK_EVENT || type == CTRL_C_EVENT || type == CTRL_CLOSE_EVENT) {
    if (!gIgnoreBreak) SetEvent(gStop);
    return TRUE;
  }
  return FALSE;
}

struct SocketTraits {
  using Value = SOCKET;
  static Value none() { return INVALID_SOCKET; }
  static bool invalid(Value v) { return v == INVALID_SOCKET; }
  static void close(Value v) { closesocket(v); }
};
using Socket = kh::winsys::Scoped<SocketTraits>;

// Binds and listens; the caller closes the socket to end accept().
Socket listenOn(const std::string& addr, std::string& error) {
  const std::optional<kh::HostPort> hp = kh::splitHostPort(addr);
  if (!hp || hp->port.empty()) {
    error = "missing port in address " + addr;
    return {};
  }
  const std::string host(hp->host), port(hp->port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
    error = fmt::format("lookup {}: {}", host, kh::winsys::errorText(static_cast<DWORD>(rc)));
    return {};
  }
  Socket s(socket(res->ai_family, res->ai_socktype, res->ai_protocol));
  int rc = s ? bind(s.get(), res->ai_addr, static_cast<int>(res->ai_addrlen)) : -1;
  freeaddrinfo(res);
  if (!s || rc != 0 || listen(s.get(), SOMAXCONN) != 0) {
    error = fmt::format("listen tcp {}: {}", addr,
                        kh::winsys::errorText(static_cast<DWORD>(WSAGetLastError())));
    return {};
  }
  return s;
}

void printEnv() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) err("ENV " + fromWide(p) + "\n");
  FreeEnvironmentStringsW(block);
}

int spawnGrandchild(int64_t ms) {
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" grandchild " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Inheriting everything is the point: the grandchild keeps our pipe open.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return fatal("start grandchild: " + kh::winsys::errorText(GetLastError()));
  Handle proc(pi.hProcess), thread(pi.hThread);
  return 0;
}

int cmdRun(const Script& s) {
  gIgnoreBreak = s.ignoreBreak;
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  gStop = stop.get();
  const std::wstring name =
      L"Local\\kestrune-fake-singbox-break-" + std::to_wstring(GetCurrentProcessId());
  Handle breakEvent(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  // Pids are reused: a break set for an earlier process of this pid, whose
  // event someone still holds, is not meant for this one.
  if (breakEvent && GetLastError() == ERROR_ALREADY_EXISTS) ResetEvent(breakEvent.get());
  SetConsoleCtrlHandler(onCtrl, TRUE);

  if (s.printCwd) {
    wchar_t cwd[32768];
    const DWORD n = GetCurrentDirectoryW(32768, cwd);
    err("CWD " + fromWide(std::wstring_view(cwd, n)) + "\n");
  }
  if (s.printEnv) printEnv();
  if (!s.output.empty()) err(s.output);
  if (!s.stdoutText.empty()) out(s.stdoutText);
  if (s.spawnGrandchild)
    if (int rc = spawnGrandchild(s.grandchildMs); rc) return rc;
  logLine("INFO", "network: updated default interface Ethernet, index 4");
  if (s.longLine > 0) err(std::string(static_cast<size_t>(s.longLine), 'x') + "\n");
  if (s.floodLines > 0) {
    std::string chunk;
    for (int64_t i = 0; i < s.floodLines; ++i) {
      chunk += fmt::format("+0000 2025-01-01 00:00:00 DEBUG flood line {}\n", i);
      if (chunk.size() >= 65536) {
        err(chunk);
        chunk.clear();
      }
    }
    err(chunk);
  }

  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  };
  auto until = [&](int64_t at) -> DWORD {
    if (at < 0) return INFINITE;
    const int64_t left = at - elapsed();
    return left > 0 ? static_cast<DWORD>(left) : 0;
  };
  HANDLE waits[2] = {stop.get(), breakEvent.get()};
  const DWORD nWaits = breakEvent ? 2 : 1;
  auto stopped = [&](DWORD ms) {
    const DWORD w = WaitForMultipleObjects(nWaits, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0 + 1 && s.ignoreBreak) {
      ResetEvent(breakEvent.get());
      return false;
    }
    return w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1;
  };

  // The deadline that comes first of: own exit, the safety limit.
  const int64_t exitAt = s.exitAfterMs;
  const int64_t lifeAt = s.maxLifeMs > 0 ? s.maxLifeMs : -1;
  auto nextDeadline = [&] {
    if (exitAt < 0) return lifeAt;
    if (lifeAt < 0) return exitAt;
    return std::min(exitAt, lifeAt);
  };
  auto deadlineExit = [&]() -> int {
    if (exitAt >= 0 && (lifeAt < 0 || exitAt <= lifeAt)) {
      logLine("ERROR", fmt::format("fake: exiting with code {}", s.exitCode));
      return static_cast<int>(s.exitCode);
    }
    logLine("ERROR", "fake: max_life_ms reached");
    return 1;
  };

  Socket listener;
  std::thread acceptor;
  if (!s.clashAddr.empty()) {
    const int64_t listenAt = s.listenDelayMs;
    for (;;) {
      const int64_t deadline = nextDeadline();
      const DWORD wait = deadline >= 0 && deadline < listenAt ? until(deadline) : until(listenAt);
      if (stopped(wait)) return 0;  // a break during start-up: closed before anything ran
      if (elapsed() >= listenAt) break;
      if (deadline >= 0 && elapsed() >= deadline) return deadlineExit();
    }
    std::string error;
    listener = listenOn(s.clashAddr, error);
    if (!listener) return fatal("start service: start clash-api: " + error);
    acceptor = std::thread([sock = listener.get()] {
      for (;;) {
        SOCKET c = accept(sock, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        closesocket(c);
      }
    });
    logLine("INFO", "clash-api: restful api listening at " + s.clashAddr);
  }
  logLine("INFO", "sing-box started (0.01s)");

  int code = 0;
  int64_t nextTick = s.tickMs > 0 ? s.tickMs : -1;
  for (;;) {
    const int64_t deadline = nextDeadline();
    const bool tickFirst = nextTick >= 0 && (deadline < 0 || nextTick < deadline);
    if (stopped(until(tickFirst ? nextTick : deadline))) {
      logLine("INFO", "sing-box closing");
      if (s.closeDelayMs > 0) Sleep(static_cast<DWORD>(s.closeDelayMs));
      logLine("INFO", "sing-box closed");
      break;
    }
    if (tickFirst) {
      if (elapsed() >= nextTick) {
        LARGE_INTEGER qpc;
        QueryPerformanceCounter(&qpc);
        err(fmt::format("tick {}\n", qpc.QuadPart));
        nextTick += s.tickMs;
      }
      continue;
    }
    if (deadline >= 0 && elapsed() >= deadline) {
      code = deadlineExit();
      break;
    }
  }
  listener.reset();  // ends accept()
  if (acceptor.joinable()) acceptor.join();
  return code;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    err("Usage:\n  sing-box [command]\n");
    return fatal("missing command");
  }
  const std::string& command = args[1];
  if (command == "grandchild") {
    if (args.size() > 2) out(fmt::format("grandchild pid {}\n", GetCurrentProcessId()));
    Sleep(args.size() > 2 ? static_cast<DWORD>(std::stoul(args[2])) : 5000);
    return 0;
  }
  if (command != "version" && command != "check" && command != "run") {
    err(fmt::format("Error: unknown command \"{}\" for \"sing-box\"\n", command));
    return fatal(fmt::format("unknown command \"{}\" for \"sing-box\"", command));
  }
  const Flags flags = parseFlags(args, 2);
  if (!flags.ok) {
    err("Error: " + flags.bad + "\n");
    return fatal(flags.bad);
  }
  if (int rc = enterDir(flags.dir); rc) return rc;
  if (command == "version") return cmdVersion();
  int code = 0;
  auto config = loadConfig(flags.config, code);
  if (!config) return code;
  const Script script = readScript(*config);
  if (command == "check") return cmdCheck(script);
  return cmdRun(script);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(fromWide(argv[i]));
  const int code = run(args);
  WSACleanup();
  return code;
}
