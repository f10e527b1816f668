#include "logring.h"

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
    LogLine line;
    line.seq = ++last_;
    line.at = now_();
    line.run = run;
    line.src = src;
    line.text = text.substr(0, kLogTextMax);
    lines_.push_back(std::move(line));
    if (lines_.size() > cap_) {
      // Trim in batches so the copy happens once per cap/8 additions, and
      // into fresh storage so the dropped lines' memory is released.
      size_t drop = std::max(lines_.size() - cap_, cap_ / 8);
      drop = std::min(drop, lines_.size());
      std::vector<LogLine> kept;
      kept.reserve(cap_);
      std::move(lines_.begin() + static_cast<ptrdiff_t>(drop), lines_.end(),
                std::back_inserter(kept));
      lines_.swap(kept);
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
  return lines_.size();
}

LogRing::Page LogRing::After(int64_t after, int max) const {
  size_t limit = max <= 0 ? 500 : static_cast<size_t>(max);
  std::lock_guard lock(mu_);
  Page page;
  if (lines_.empty()) {
    page.dropped = after > last_;
    page.next = after > last_ ? last_ : after;
    return page;
  }
  int64_t first = lines_.front().seq;
  page.dropped = after < first - 1 || after > last_;
  if (after > last_) after = 0;
  int64_t start = after - first + 1;
  if (start < 0) start = 0;
  for (size_t i = static_cast<size_t>(start); i < lines_.size() && page.lines.size() < limit; ++i)
    page.lines.push_back(lines_[i]);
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
    for (auto it = lines_.rbegin(); it != lines_.rend() && out.size() < n; ++it)
      if (it->run == run && it->src == "core") out.push_back(it->text);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kh
