// fake-singbox: a stand-in for sing-box in tests and the demo. It has the
// real program's command-line shape (version; check and run with -c FILE -D
// DIR --disable-color) and its outward behaviour: -D is created and entered
// before the configuration is read, logs go to standard error, failures are
// one "FATAL[0000] ..." line and exit code 1, the Clash API address of the
// configuration (experimental.clash_api.external_controller) accepts TCP
// connections once the run is up, and the polite stop (CTRL_BREAK or
// CTRL_C on Windows, SIGTERM or SIGINT on Linux) ends the run with code 0.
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
//   exit_code           ...with this code (default 0; up to 4294967295 on
//                       Windows, 255 on Linux)
//   ignore_break        run ignores the polite stop (and the stop event)
//   close_delay_ms      run takes this long to close after a stop
//   flood_lines         run prints this many log lines at once
//   long_line           run prints one line of this many bytes
//   output              text written to standard error by run, as is
//   stdout              text written to standard output by run, as is
//   spawn_grandchild    run starts a copy of itself that holds the output
//                       handles for grandchild_ms (default 5000) and prints
//                       "grandchild pid <n>" first
//   print_env           run prints "ENV NAME=value" for each variable
//   print_cwd           run prints "CWD <directory>"
//   print_ids           (Linux) run prints "UID <real> <effective> <saved>",
//                       the same for GID, "GROUPS <gid>..." (supplementary)
//                       and "PIDS <pid> <ppid> <pgid> <sid>"
//   print_caps          (Linux) run prints "CAP <name> <value>" for the
//                       Cap* and NoNewPrivs lines of /proc/self/status
//   print_fds           (Linux) run prints "FD <n> <target>" for each open
//                       descriptor it was given
//   tick_ms             run prints "tick <n>" this often, n being the
//                       performance counter (Linux: CLOCK_MONOTONIC in ns)
//                       when the line is written (for measuring how soon a
//                       reader sees a line)
//   max_life_ms         run ends itself (code 1) after this long, so a
//                       forgotten stand-in cannot outlive a test run by much
//                       (default 300000; 0 = never)
//
// What a system cannot do (an exit code above its limit, a Linux fact on
// Windows) fails with a FATAL line rather than passing unnoticed.
//
// Wine never delivers CTRL_BREAK, so on Windows run also treats the named
// event "Local\kestrune-fake-singbox-break-<pid>" as one: tests set it with
// an Interrupter of their own (khtest::fakeBreak in
// tests/support/winsys_fixture.h).
#include "fake-singbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "base/unicode.h"

namespace fake {
namespace {

const auto kStart = std::chrono::steady_clock::now();

int fatal(std::string_view message) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
  err(fmt::format("FATAL[{:04d}] {}\n", secs.count(), message));
  return 1;
}

// "-0700 2006-01-02 15:04:05 INFO message", as sing-box logs without colour.
void logLine(std::string_view level, std::string_view message) {
  const LocalTime t = localTime();
  long bias = t.offsetMinutes;
  const char sign = bias < 0 ? '-' : '+';
  if (bias < 0) bias = -bias;
  err(fmt::format("{}{:02d}{:02d} {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {} {}\n", sign,
                  bias / 60, bias % 60, t.year, t.month, t.day, t.hour, t.minute, t.second, level,
                  message));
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
  bool ignoreBreak = false, spawnGrandchild = false, printEnv = false, printCwd = false,
       printIds = false, printCaps = false, printFds = false;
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
  s.printIds = flag("print_ids");
  s.printCaps = flag("print_caps");
  s.printFds = flag("print_fds");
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

std::optional<kh::json::Value> loadConfig(const std::string& path, int& code) {
  std::string text, error;
  if (!readFile(path, text, error)) {
    code = fatal(fmt::format("read config at {}: open {}: {}", path, path, error));
    return std::nullopt;
  }
  auto v = kh::json::parse(text);
  if (!v) {
    code = fatal(fmt::format("decode config at {}: {}", path, v.error().message()));
    return std::nullopt;
  }
  return std::move(*v);
}

// An exit code this system would hand on cut short makes a test pass or
// fail for the wrong reason.
std::optional<int> exitCodeTooBig(std::string_view key, uint32_t code) {
  if (code <= kMaxExitCode) return std::nullopt;
  return fatal(fmt::format("fake: {} {} is more than this system's largest exit code {}", key, code,
                           kMaxExitCode));
}

int cmdVersion() {
  out(
      fmt::format("sing-box version 1.13.2\n\n"
                  "Environment: go1.25.5 {}/amd64\n"
                  "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,"
                  "with_clash_api,with_tailscale,with_ccm,with_ocm,with_naive_outbound,with_purego,"
                  "badlinkname,tfogo_checklinkname0\n"
                  "Revision: c0d45aebfadae9988e160c761f32e9edf8e0d8e4\n"
                  "CGO: disabled\n",
                  kGoOs));
  return 0;
}

int cmdCheck(const Script& s) {
  if (s.checkExitCode)
    if (auto rc = exitCodeTooBig("check_exit_code", *s.checkExitCode)) return *rc;
  if (s.checkSleepMs > 0) sleepMs(s.checkSleepMs);
  for (int64_t i = 0; i < s.checkOutputRepeat && !s.checkOutput.empty(); ++i) err(s.checkOutput);
  if (!s.checkFail.empty()) return fatal(s.checkFail);
  return static_cast<int>(s.checkExitCode.value_or(0));
}

std::unique_ptr<ClashApi> listenOn(const std::string& addr, std::string& error) {
  const std::optional<kh::HostPort> hp = kh::splitHostPort(addr);
  if (!hp || hp->port.empty()) {
    error = "missing port in address " + addr;
    return nullptr;
  }
  return ClashApi::listen(std::string(hp->host), std::string(hp->port), addr, error);
}

// The facts a script asks for, each missing one a failure.
std::optional<int> printFacts(const Script& s) {
  const struct {
    bool asked;
    bool (*print)();
    const char* key;
  } facts[] = {
      {s.printIds, printIds, "print_ids"},
      {s.printCaps, printCaps, "print_caps"},
      {s.printFds, printFds, "print_fds"},
  };
  for (const auto& f : facts)
    if (f.asked && !f.print()) return fatal(fmt::format("fake: {} is not offered here", f.key));
  return std::nullopt;
}

int cmdRun(const Script& s) {
  if (auto rc = exitCodeTooBig("exit_code", s.exitCode)) return *rc;
  PoliteStop stop(s.ignoreBreak);

  if (s.printCwd) err("CWD " + currentDir() + "\n");
  if (s.printEnv)
    for (const auto& e : environment()) err("ENV " + e + "\n");
  // Before the stand-in opens anything of its own: the descriptors listed
  // are those it was given.
  if (auto rc = printFacts(s)) return *rc;
  if (!s.output.empty()) err(s.output);
  if (!s.stdoutText.empty()) out(s.stdoutText);
  if (s.spawnGrandchild)
    if (std::string e = spawnGrandchild(s.grandchildMs); !e.empty())
      return fatal("start grandchild: " + e);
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
  auto until = [&](int64_t at) -> int64_t {
    if (at < 0) return -1;
    const int64_t left = at - elapsed();
    return left > 0 ? left : 0;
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

  std::unique_ptr<ClashApi> api;
  if (!s.clashAddr.empty()) {
    const int64_t listenAt = s.listenDelayMs;
    for (;;) {
      const int64_t deadline = nextDeadline();
      const int64_t wait = deadline >= 0 && deadline < listenAt ? until(deadline) : until(listenAt);
      if (stop.wait(wait)) return 0;  // a stop during start-up: closed before anything ran
      if (elapsed() >= listenAt) break;
      if (deadline >= 0 && elapsed() >= deadline) return deadlineExit();
    }
    std::string error;
    api = listenOn(s.clashAddr, error);
    if (!api) return fatal("start service: start clash-api: " + error);
    logLine("INFO", "clash-api: restful api listening at " + s.clashAddr);
  }
  logLine("INFO", "sing-box started (0.01s)");

  int code = 0;
  int64_t nextTick = s.tickMs > 0 ? s.tickMs : -1;
  for (;;) {
    const int64_t deadline = nextDeadline();
    const bool tickFirst = nextTick >= 0 && (deadline < 0 || nextTick < deadline);
    if (stop.wait(until(tickFirst ? nextTick : deadline))) {
      logLine("INFO", "sing-box closing");
      if (s.closeDelayMs > 0) sleepMs(s.closeDelayMs);
      logLine("INFO", "sing-box closed");
      break;
    }
    if (tickFirst) {
      if (elapsed() >= nextTick) {
        err(fmt::format("tick {}\n", perfCounter()));
        nextTick += s.tickMs;
      }
      continue;
    }
    if (deadline >= 0 && elapsed() >= deadline) {
      code = deadlineExit();
      break;
    }
  }
  api.reset();  // stops accepting before the exit
  return code;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    err("Usage:\n  sing-box [command]\n");
    return fatal("missing command");
  }
  const std::string& command = args[1];
  if (command == "grandchild") {
    if (args.size() > 2) out(fmt::format("grandchild pid {}\n", processId()));
    sleepMs(args.size() > 2 ? static_cast<int64_t>(std::stoul(args[2])) : 5000);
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
  if (!flags.dir.empty())
    if (std::string e = enterDir(flags.dir); !e.empty())
      return fatal(fmt::format("chdir {}: {}", flags.dir, e));
  if (command == "version") return cmdVersion();
  int code = 0;
  auto config = loadConfig(flags.config, code);
  if (!config) return code;
  const Script script = readScript(*config);
  if (command == "check") return cmdCheck(script);
  return cmdRun(script);
}

}  // namespace fake
