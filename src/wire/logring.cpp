#include "wire/logring.h"

#include <algorithm>

#include "base/timefmt.h"

namespace kh {

void LogLine::writeJSON(json::Writer& w) const {
  w.beginObject()
      .key("seq")
      .integer(seq)
      .key("at")
      .string(rfc3339Utc(at))
      .key("run")
      .string(run)
      .key("src")
      .string(src)
      .key("text")
      .string(text)
      .endObject();
}

LogRing::LogRing(size_t cap, Now now) : cap_(cap), notify_(Event::make()), now_(std::move(now)) {}

void LogRing::Add(std::string_view run, std::string_view src, std::string_view text) {
  std::shared_ptr<Event> fired;
  {
    std::lock_guard lock(mu_);
    // The slots grow to cap+1 before the first trim moves the head.
    if (count_ == slots_.size()) slots_.emplace_back();
    LogLine& line = slots_[(head_ + count_) % slots_.size()];
    ++count_;
    line.seq = ++last_;
    line.at = now_();
    line.run.assign(run);
    line.src.assign(src);
    line.text.assign(text.substr(0, kLogTextMax));
    if (count_ > cap_) {
      // Drop in batches of cap/8, so trimming is rare. A dropped slot keeps
      // its storage only while it is small: a burst of long lines must not
      // pin their memory once they are gone.
      size_t drop = std::max(count_ - cap_, cap_ / 8);
      drop = std::min(drop, count_);
      for (size_t i = 0; i < drop; ++i) {
        LogLine& gone = slots_[(head_ + i) % slots_.size()];
        if (gone.text.capacity() > kKeptText) std::string().swap(gone.text);
        if (gone.run.capacity() > kKeptText) std::string().swap(gone.run);
      }
      head_ = (head_ + drop) % slots_.size();
      count_ -= drop;
    }
    if (waited_) {
      fired = std::exchange(notify_, Event::make());
      waited_ = false;
    }
  }
  if (fired) fired->fire();
}

int64_t LogRing::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

size_t LogRing::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

LogRing::Page LogRing::After(int64_t after, int max) const {
  size_t limit = max <= 0 ? 500 : static_cast<size_t>(max);
  std::lock_guard lock(mu_);
  Page page;
  if (count_ == 0) {
    page.dropped = after > last_;
    page.next = after > last_ ? last_ : after;
    return page;
  }
  int64_t first = at(0).seq;
  page.dropped = after < first - 1 || after > last_;
  if (after > last_) after = 0;
  int64_t start = after - first + 1;
  if (start < 0) start = 0;
  for (size_t i = static_cast<size_t>(start); i < count_ && page.lines.size() < limit; ++i)
    page.lines.push_back(at(i));
  page.next = page.lines.empty() ? after : page.lines.back().seq;
  return page;
}

void LogRing::Wait(int64_t after, std::chrono::milliseconds timeout) const {
  if (timeout.count() <= 0) return;
  std::shared_ptr<Event> ev;
  {
    std::lock_guard lock(mu_);
    if (after != last_) return;
    ev = notify_;
    waited_ = true;
  }
  ev->wait(timeout);
}

std::vector<std::string> LogRing::Tail(std::string_view run, size_t n) const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (size_t i = count_; i-- > 0 && out.size() < n;) {
      const LogLine& l = at(i);
      if (l.run == run && l.src == "core") out.push_back(l.text);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kh
