#include "wire/logring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kh {
namespace {

using namespace std::chrono_literals;

std::vector<int64_t> seqs(const std::vector<LogLine>& lines) {
  std::vector<int64_t> out;
  for (const auto& l : lines) out.push_back(l.seq);
  return out;
}

std::vector<int64_t> range(int64_t a, int64_t b) {
  std::vector<int64_t> out;
  for (int64_t i = a; i <= b; ++i) out.push_back(i);
  return out;
}

void fill(LogRing& r, int n) {
  for (int i = 0; i < n; ++i) r.Add("r1", "core", "x");
}

TEST(LogRing, SequenceAndTextLimit) {
  LogRing r(4000);
  EXPECT_EQ(r.Last(), 0);
  r.Add("run", "helper", std::string(5000, 'a'));
  EXPECT_EQ(r.Last(), 1);
  auto page = r.After(0, 0);
  ASSERT_EQ(page.lines.size(), 1u);
  EXPECT_EQ(page.lines[0].seq, 1);
  EXPECT_EQ(page.lines[0].text, std::string(4096, 'a'));
}

TEST(LogRing, TrimsInBatchesOfAnEighth) {
  LogRing r(4000);
  fill(r, 4000);
  EXPECT_EQ(r.size(), 4000u);
  r.Add("r1", "core", "x");
  EXPECT_EQ(r.size(), 3501u);
  auto page = r.After(0, 4000);
  EXPECT_EQ(page.lines.front().seq, 501);
  EXPECT_EQ(page.lines.back().seq, 4001);
  // Tiny capacities: the batch is at least the excess.
  LogRing small(3);
  fill(small, 4);
  EXPECT_EQ(small.size(), 3u);
  EXPECT_EQ(seqs(small.After(0, 0).lines), range(2, 4));
}

// Lines keep their own text and order after the storage has wrapped many
// times, including texts that were long and short in the same slot.
TEST(LogRing, WrapsWithoutMixingLines) {
  LogRing r(16);
  for (int i = 1; i <= 1000; ++i)
    r.Add(i % 2 ? "odd" : "even", "core",
          i % 7 ? std::to_string(i) : std::string(300, 'x') + std::to_string(i));
  auto page = r.After(0, 0);
  EXPECT_EQ(page.lines.size(), r.size());
  EXPECT_LE(r.size(), 16u);
  EXPECT_EQ(page.lines.back().seq, 1000);
  for (size_t i = 0; i < page.lines.size(); ++i) {
    const LogLine& l = page.lines[i];
    if (i > 0) {
      EXPECT_EQ(l.seq, page.lines[i - 1].seq + 1);
    }
    const std::string n = std::to_string(l.seq);
    EXPECT_EQ(l.text, l.seq % 7 ? n : std::string(300, 'x') + n);
    EXPECT_EQ(l.run, l.seq % 2 ? "odd" : "even");
  }
  EXPECT_EQ(r.Tail("even", 3), (std::vector<std::string>{"996", "998", "1000"}));
  EXPECT_EQ(seqs(r.After(997, 0).lines), range(998, 1000));
}

TEST(LogRing, After) {
  LogRing ten(4000);
  fill(ten, 10);
  LogRing trimmed(4000);
  fill(trimmed, 4001);
  LogRing empty(4000);
  struct Case {
    const LogRing* ring;
    int64_t after;
    int max;
    std::vector<int64_t> want;
    int64_t next;
    bool dropped;
  } cases[] = {
      {&ten, 0, 0, range(1, 10), 10, false}, {&ten, 10, 0, {}, 10, false},
      {&ten, 3, 2, {4, 5}, 5, false},        {&ten, 15, 0, range(1, 10), 10, true},
      {&ten, -5, 0, range(1, 10), 10, true}, {&trimmed, 100, 0, range(501, 1000), 1000, true},
      {&trimmed, 500, 1, {501}, 501, false}, {&empty, 5, 0, {}, 0, true},
      {&empty, 0, 0, {}, 0, false},
  };
  for (const auto& c : cases) {
    auto page = c.ring->After(c.after, c.max);
    EXPECT_EQ(seqs(page.lines), c.want) << c.after;
    EXPECT_EQ(page.next, c.next) << c.after;
    EXPECT_EQ(page.dropped, c.dropped) << c.after;
  }
}

TEST(LogRing, TailPicksCoreLinesOfOneRun) {
  LogRing r(4000);
  for (int i = 0; i < 30; ++i) {
    r.Add("a", "core", "a" + std::to_string(i));
    r.Add("b", "core", "b" + std::to_string(i));
    r.Add("a", "helper", "h" + std::to_string(i));
  }
  auto tail = r.Tail("a", 20);
  ASSERT_EQ(tail.size(), 20u);
  EXPECT_EQ(tail.front(), "a10");
  EXPECT_EQ(tail.back(), "a29");
  EXPECT_EQ(r.Tail("c", 20).size(), 0u);
  EXPECT_EQ(r.Tail("b", 2), (std::vector<std::string>{"b28", "b29"}));
}

TEST(LogRing, LineJSON) {
  LogRing r(10, [] { return std::chrono::system_clock::time_point(1700000000123400000ns); });
  r.Add("abc123", "core", "<x>");
  json::Writer w;
  r.After(0, 0).lines[0].writeJSON(w);
  EXPECT_EQ(
      w.finish().value(),
      R"({"seq":1,"at":"2023-11-14T22:13:20.1234Z","run":"abc123","src":"core","text":"\u003cx\u003e"})");
}

TEST(LogRingConcurrent, WaitNeverMissesAnAddition) {
  LogRing r(64);
  EXPECT_EQ((r.Wait(0, 0ms), 0), 0);  // no timeout: returns at once
  auto t0 = std::chrono::steady_clock::now();
  r.Wait(0, 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // A reader that follows every addition with Wait/After sees every line.
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  for (int k = 0; k < 3; ++k)
    readers.emplace_back([&] {
      int64_t cursor = 0;
      while (cursor < kLines) {
        r.Wait(cursor, 10s);
        auto page = r.After(cursor, 1000);
        cursor = page.next;
      }
      ++complete;
    });
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) r.Add("r", "core", std::to_string(i));
    done = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(complete, 3);
  EXPECT_EQ(r.Last(), kLines);
}

TEST(LogRingConcurrent, WaitReturnsWhenALineArrives) {
  LogRing r(64);
  r.Add("r", "core", "one");
  auto t0 = std::chrono::steady_clock::now();
  r.Wait(0, 2s);  // something newer exists already
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  t0 = std::chrono::steady_clock::now();
  r.Wait(7, 2s);  // a cursor from before a restart, ahead of the ring
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  std::thread adder([&] {
    std::this_thread::sleep_for(50ms);
    r.Add("r", "core", "two");
  });
  t0 = std::chrono::steady_clock::now();
  r.Wait(1, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  adder.join();
  EXPECT_EQ(r.Last(), 2);
}

}  // namespace
}  // namespace kh
