// The bounded, sequence-numbered log of runs that the App long-polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/sync.h"

namespace kh {

struct LogLine {
  int64_t seq = 0;
  std::chrono::system_clock::time_point at;
  std::string run;
  std::string src;  // "helper" or "core"
  std::string text;

  void writeJSON(json::Writer& w) const;
};

inline constexpr size_t kLogTextMax = 4096;

class LogRing {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit LogRing(size_t cap, Now now = std::chrono::system_clock::now);

  void Add(std::string_view run, std::string_view src, std::string_view text);
  int64_t Last() const;

  struct Page {
    std::vector<LogLine> lines;
    int64_t next = 0;
    bool dropped = false;
  };
  // The lines after sequence number `after`, at most max (500 when max <= 0).
  Page After(int64_t after, int max) const;

  // Returns once a line newer than `after` may exist or the timeout passed.
  void Wait(int64_t after, std::chrono::milliseconds timeout) const;

  // The texts of the last n child-output lines of one run, oldest first.
  std::vector<std::string> Tail(std::string_view run, size_t n) const;

  size_t size() const;

 private:
  // The i-th retained line, oldest first.
  const LogLine& at(size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  mutable std::mutex mu_;
  // Up to cap+1 slots used circularly: an addition overwrites a free slot in place
  // (reusing its text's storage) and a trim only moves the head, so no line
  // is copied when the oldest ones are dropped.
  std::vector<LogLine> slots_;
  static constexpr size_t kKeptText = 256;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t cap_;
  int64_t last_ = 0;
  std::shared_ptr<Event> notify_;
  // Someone waits on notify_: only then does an addition replace and fire
  // it, so a flood of lines with nobody polling costs no events.
  mutable bool waited_ = false;
  Now now_;
};

}  // namespace kh
