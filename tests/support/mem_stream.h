// An in-memory Stream for protocol tests: reads come from a script of
// chunks, writes are collected.
#pragma once

#include <deque>
#include <string>

#include "base/stream.h"

namespace khtest {

using namespace kh;  // the fakes implement kh's interfaces

class MemStream : public Stream {
 public:
  explicit MemStream(std::deque<std::string> chunks = {}) : chunks_(std::move(chunks)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (closed) return closedError();
    if (n == 0) return size_t{0};
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return eofError();
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    c.copy(buf, k);
    c.erase(0, k);
    bytesRead += k;
    return k;
  }
  Result<size_t> write(const char* buf, size_t n) override {
    if (closed || failWrites) return closedError();
    out.append(buf, n);
    return n;
  }
  Status close() override {
    closed = true;
    return {};
  }
  void setDeadline(Deadline) override {}
  void setReadDeadline(Deadline) override { ++readDeadlines; }
  void setWriteDeadline(Deadline) override {}

  std::string out;
  bool closed = false;
  bool failWrites = false;
  size_t bytesRead = 0;
  int readDeadlines = 0;

 private:
  std::deque<std::string> chunks_;
};

}  // namespace khtest
