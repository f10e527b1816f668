// core-bench.exe: the Core's two figures, measured with the stand-in
// sing-box next to this program. Prints them; asserts nothing.
//
//   start overhead  Start over 20 interleaved rounds against the stand-in
//                   alone: its check run plus its launch to an open Clash
//                   API; the ratio of medians and the per-round difference,
//                   with the API open at once and open 300 ms after launch
//   log capture     lines per second a flooding stand-in gets into the log
//                   ring, divided by the rate a bare reader drains the same
//                   output
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/core_windows.h"
#include "winsys/proc.h"
#include "winsys/util.h"
// The stand-in's helpers, shared with the tests.
#include "eventually.h"
#include "winsys_fixture.h"

namespace {

using namespace std::chrono_literals;
using kh::Clock;
using Ms = std::chrono::duration<double, std::milli>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string clashConfig(int port, const std::string& fake) {
  return R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
         std::to_string(port) + R"("}},"fake":)" + fake + "}";
}

kh::winsys::Command runCommand(const std::string& bin, const std::string& dir) {
  kh::winsys::Command c;
  c.path = bin;
  c.args = {"run", "-c", dir + "\\config.json", "-D", dir, "--disable-color"};
  c.dir = dir;
  c.attr = kh::winsys::ChildSysProcAttr();
  c.output = kh::winsys::Output::Pipe;
  return c;
}

// Launch to first accepted connection, the stand-in alone.
double bareListen(const std::string& bin, const std::string& dir, int port,
                  const std::string& fake) {
  khtest::writeFile(dir + "\\config.json", clashConfig(port, fake));
  auto sys = kh::platformCoreSystem();
  const auto t0 = Clock::now();
  auto child = kh::winsys::Launch(runCommand(bin, dir));
  if (!child) return -1;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      auto n = child->output->read(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  while (!sys->dialable(addr, 50ms) && Clock::now() - t0 < 10s) {
  }
  const double ms = Ms(Clock::now() - t0).count();
  (void)khtest::breakWhenReady(child->process.pid());
  if (!child->process.WaitFor(5s).value_or(std::nullopt)) (void)child->process.Kill(1);
  child->output->close();
  drain.join();
  return ms;
}

// Lines per second a bare reader gets from a flooding stand-in.
double bareRate(const std::string& bin, const std::string& dir, int64_t lines) {
  khtest::writeFile(dir + "\\config.json", R"({"log":{"level":"info"},"fake":{"flood_lines":)" +
                                               std::to_string(lines) + "}}");
  auto child = kh::winsys::Launch(runCommand(bin, dir));
  if (!child) return -1;
  const auto t0 = Clock::now();
  int64_t seen = 0;
  char buf[65536];
  while (seen < lines) {
    auto n = child->output->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen += std::count(buf, buf + *n, '\n');
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  (void)khtest::breakWhenReady(child->process.pid());
  if (!child->process.WaitFor(5s).value_or(std::nullopt)) (void)child->process.Kill(1);
  child->output->close();
  return static_cast<double>(seen) / secs;
}

// Lines per second the Core gets from a flooding stand-in into the ring.
double coreRate(kh::Core& core, kh::LogRing& ring, const kh::Peer& peer, int64_t lines) {
  const std::string cfg =
      R"({"log":{"level":"info"},"fake":{"flood_lines":)" + std::to_string(lines) + "}}";
  auto tree = kh::decodeConfigTree(cfg);
  kh::StartParams p;
  p.waitMs = 0;
  auto r = core.Start(peer, *tree, cfg, {}, p);
  const int64_t seq0 = ring.Last();
  const auto t0 = Clock::now();
  if (!r) std::printf("start failed: %s\n", r.error().message().c_str());
  // Polled, not waited on: a waiter woken per line would measure its own
  // wake-ups rather than the capture.
  khtest::eventually([&] { return ring.Last() >= seq0 + lines; }, 120s, 2ms);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double lps = static_cast<double>(ring.Last() - seq0) / secs;
  core.Stop(5s, "bench");
  return lps;
}

struct StartTimes {
  double start, check, launch, diff;  // medians, ms
};

// Start runs the stand-in twice: a check run, then the run itself; both are
// the stand-in's own time, measured alone in the same rounds, the three in a
// rotating order so none always comes first on a warm cache. The ratio of
// medians cannot go below zero with noise the way a difference of
// separately timed medians can.
StartTimes startOverhead(kh::Core& core, kh::CoreSystem& sys, const std::string& bin,
                         const std::string& bareDir, const std::string& fake, const kh::Peer& peer,
                         int rounds) {
  std::vector<double> bare, checkMs, startMs, diffs;
  for (int i = 0; i < rounds; ++i) {
    double b = 0, c = 0, st = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          b = bareListen(bin, bareDir, khtest::freePort(), fake);
          break;
        case 1: {
          khtest::writeFile(bareDir + "\\config.json", clashConfig(khtest::freePort(), fake));
          kh::ChildCommand cc;
          cc.path = bin;
          cc.args = {"check", "-c", bareDir + "\\config.json", "-D", bareDir, "--disable-color"};
          cc.dir = bareDir;
          cc.env = kh::coreEnv(bareDir);
          const auto t0 = Clock::now();
          (void)sys.runCheck(cc, 20s);
          c = Ms(Clock::now() - t0).count();
          break;
        }
        default: {
          const std::string cfg = clashConfig(khtest::freePort(), fake);
          auto tree = kh::decodeConfigTree(cfg);
          kh::StartParams p;
          const auto t0 = Clock::now();
          auto r = core.Start(peer, *tree, cfg, {}, p);
          st = Ms(Clock::now() - t0).count();
          if (!r) std::printf("start failed: %s\n", r.error().message().c_str());
          core.Stop(5s, "bench");
        }
      }
    }
    bare.push_back(b);
    checkMs.push_back(c);
    startMs.push_back(st);
    diffs.push_back(st - c - b);
  }
  return {median(startMs), median(checkMs), median(bare), median(diffs)};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const std::string bin = khtest::fakeSingbox();
  const khtest::TempDir dir("core-bench");  // outlives the Core below
  const std::string base = dir.path();
  const std::string bareDir = base + "\\bare";
  CreateDirectoryW(kh::winsys::toWide(bareDir).c_str(), nullptr);
  const int starts = argc > 1 ? _wtoi(argv[1]) : 20;
  const int64_t flood = argc > 2 ? _wtoi(argv[2]) : 500000;

  auto ring = std::make_shared<kh::LogRing>(4000);
  auto sys = kh::windowsCoreSystem({khtest::breakWhenReady, bin, ""});
  kh::Core core(bin, base + "\\helper", ring, nullptr, nullptr, sys);
  const kh::Peer peer{1001, 0, "S-1-5-21-9"};

  // 1. Start overhead, twice: with the stand-in's Clash API open as soon as
  // it runs, and open 300 ms after launch as a real core's is after loading
  // its configuration. Readiness is polled every 50 ms, so Start may see an
  // open API up to one poll late: against a launch that takes a few tens of
  // milliseconds that poll dominates the ratio.
  for (const auto& [name, fake] :
       {std::pair{"", "{}"}, std::pair{"_api_after_300ms", R"({"listen_delay_ms":300})"}}) {
    const StartTimes t = startOverhead(core, *sys, bin, bareDir, fake, peer, starts);
    std::printf(
        "start, stand-in %s (medians of %d interleaved rounds): Start %.1f ms; the stand-in "
        "alone: check run %.1f ms, launch to Clash API %.1f ms\n",
        fake, starts, t.start, t.check, t.launch);
    std::printf("FIGURE start_overhead_ratio%s %.2f (goal <= 1.15)\n", name,
                t.start / (t.check + t.launch));
    std::printf(
        "FIGURE start_overhead_ms%s %.1f (goal <= 60; median of the per-round differences)\n", name,
        t.diff);
  }

  // 2. Log capture, both sides timed from the launch's return, in
  // alternating rounds.
  std::vector<double> bareLps, coreLps;
  for (int round = 0; round < 3; ++round) {
    bareLps.push_back(bareRate(bin, bareDir, flood));
    coreLps.push_back(coreRate(core, *ring, peer, flood));
  }
  std::printf("log capture: bare reader %.0f lines/s, ring %.0f lines/s (medians of 3)\n",
              median(bareLps), median(coreLps));
  std::printf("FIGURE log_capture_ratio %.2f (goal >= 0.8)\n", median(coreLps) / median(bareLps));
  WSACleanup();
  return 0;
}
