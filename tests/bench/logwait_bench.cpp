// How soon a long-polling reader wakes after a line is added to the log
// ring, with a writer adding lines at a steady pace and the reader paging
// through them as the `logs` method does. Prints p50 and p99 of the time
// from just before Add to just after the woken Wait.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "wire/logring.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 20000;
constexpr auto kPace = std::chrono::microseconds(200);

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main() {
  kh::LogRing ring(5000);
  // When the writer began adding line seq (its sequence numbers are the
  // ring's: nobody else adds).
  std::vector<std::atomic<int64_t>> added(kLines + 1);
  std::atomic<bool> done{false};
  std::vector<double> ms;
  ms.reserve(kLines);

  std::thread reader([&] {
    int64_t after = 0;
    while (!done.load()) {
      ring.Wait(after, std::chrono::milliseconds(100));
      const auto woke = Clock::now();
      kh::LogRing::Page page = ring.After(after, 500);
      if (page.lines.empty()) continue;
      const int64_t first = page.lines.front().seq;
      const int64_t t = added[static_cast<size_t>(first)].load();
      ms.push_back(std::chrono::duration<double, std::milli>(woke.time_since_epoch()).count() -
                   std::chrono::duration<double, std::milli>(Clock::duration(t)).count());
      after = page.next;
    }
  });
  auto next = Clock::now();
  for (int i = 1; i <= kLines; ++i) {
    next += kPace;
    std::this_thread::sleep_until(next);
    added[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count());
    ring.Add("run", "core", "+0000 2025-01-01 00:00:00 INFO a line of the child's output");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  reader.join();

  std::printf("%zu wake-ups for %d lines added every %lld us\n", ms.size(), kLines,
              static_cast<long long>(kPace.count()));
  std::printf("FIGURE logs_wake_native_p50_ms %.3f\n", percentile(ms, 0.5));
  std::printf("FIGURE logs_wake_native_p99_ms %.3f (goal <= 5)\n", percentile(ms, 0.99));
  return 0;
}
