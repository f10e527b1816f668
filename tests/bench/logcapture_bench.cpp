// What the Core does with each line of the child's output, against a bare
// reader that only counts line ends in the same bytes. The ratio shows how
// much of the pipe's rate the scanner and the log ring can keep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "wire/logring.h"

namespace {

const std::string& flood() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i)
      s += "+0000 2025-01-01 00:00:00 DEBUG flood line " + std::to_string(i) + "\n";
    return s;
  }();
  return text;
}

// Hands the text out in pipe-sized pieces.
struct Source {
  const std::string& text = flood();
  size_t at = 0;
  kh::Result<size_t> read(char* b, size_t n) {
    n = std::min({n, text.size() - at, size_t{65536}});
    std::memcpy(b, text.data() + at, n);
    at += n;
    return n;
  }
};

void setLines(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * 200000); }

void BM_BareReader(benchmark::State& state) {
  char buf[65536];
  for (auto _ : state) {
    Source src;
    int64_t lines = 0;
    for (;;) {
      const size_t n = *src.read(buf, sizeof buf);
      if (n == 0) break;
      lines += std::count(buf, buf + n, '\n');
    }
    benchmark::DoNotOptimize(lines);
  }
  setLines(state);
}
BENCHMARK(BM_BareReader)->Unit(benchmark::kMillisecond);

void BM_ScanOnly(benchmark::State& state) {
  for (auto _ : state) {
    Source src;
    int64_t lines = 0;
    kh::scanLines([&](char* b, size_t n) { return src.read(b, n); },
                  [&](std::string_view) { ++lines; });
    benchmark::DoNotOptimize(lines);
  }
  setLines(state);
}
BENCHMARK(BM_ScanOnly)->Unit(benchmark::kMillisecond);

void BM_ScanIntoRing(benchmark::State& state) {
  kh::LogRing ring(4000);
  for (auto _ : state) {
    Source src;
    kh::scanLines([&](char* b, size_t n) { return src.read(b, n); },
                  [&](std::string_view line) { ring.Add("a1b2c3", "core", line); });
  }
  setLines(state);
}
BENCHMARK(BM_ScanIntoRing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratio : benchmark::ConsoleReporter {
    double bare = 0, ring = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto& r : runs) {
        const double t = r.GetAdjustedRealTime();
        if (r.benchmark_name() == "BM_BareReader") bare = t;
        if (r.benchmark_name() == "BM_ScanIntoRing") ring = t;
      }
    }
  } rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (rep.bare > 0 && rep.ring > 0)
    std::printf("FIGURE ring_capture_ratio %.2f (lines/s into the ring over a bare reader)\n",
                rep.bare / rep.ring);
  benchmark::Shutdown();
  return 0;
}
