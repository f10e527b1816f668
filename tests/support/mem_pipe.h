// A blocking in-memory duplex stream pair and a listener that hands out the
// server ends, for server and client tests that need real waiting: reads
// block until data, close or a deadline; close wakes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/stream.h"

namespace khtest {

using namespace kh;  // the fakes implement kh's interfaces

// One direction's bytes, shared by the writing and the reading end.
struct MemQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  size_t head = 0;  // bytes of data already read
  bool writerGone = false;
  size_t available() const { return data.size() - head; }
};

class MemEnd : public Stream {
 public:
  MemEnd(std::shared_ptr<MemQueue> in, std::shared_ptr<MemQueue> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemEnd() override { (void)close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::unique_lock lock(in_->mu);
    for (;;) {
      if (closed_) return closedError();
      if (readDeadline_ != kNoDeadline && StreamClock::now() >= readDeadline_)
        return timeoutError();
      if (in_->available() > 0) break;
      if (in_->writerGone) return eofError();
      if (readDeadline_ != kNoDeadline)
        in_->cv.wait_until(lock, readDeadline_);
      else
        in_->cv.wait(lock);
    }
    const size_t k = std::min(n, in_->available());
    in_->data.copy(buf, k, in_->head);
    in_->head += k;
    if (in_->head == in_->data.size()) {
      in_->data.clear();
      in_->head = 0;
    }
    return k;
  }
  Result<size_t> write(const char* buf, size_t n) override {
    std::lock_guard lock(out_->mu);
    if (closed_) return closedError();
    if (out_->writerGone) return eofError();
    out_->data.append(buf, n);
    out_->cv.notify_all();
    return n;
  }
  Status close() override {
    for (auto* q : {in_.get(), out_.get()}) {
      std::lock_guard lock(q->mu);
      closed_ = true;
      q->writerGone = true;  // the peer sees the end either way
      q->cv.notify_all();
    }
    return {};
  }
  void setDeadline(Deadline t) override { setReadDeadline(t); }
  void setReadDeadline(Deadline t) override {
    std::lock_guard lock(in_->mu);
    readDeadline_ = t;
    in_->cv.notify_all();
  }
  void setWriteDeadline(Deadline) override {}

  std::string tag;  // who dialled, for a test's identification

 private:
  std::shared_ptr<MemQueue> in_, out_;
  std::atomic<bool> closed_{false};      // set under both locks, read under either
  Deadline readDeadline_ = kNoDeadline;  // guarded by in_->mu
};

struct MemPair {
  std::unique_ptr<MemEnd> client, server;
};

inline MemPair memPair() {
  auto a = std::make_shared<MemQueue>(), b = std::make_shared<MemQueue>();
  return {std::make_unique<MemEnd>(a, b), std::make_unique<MemEnd>(b, a)};
}

// Hands out queued server ends; accept blocks until one is queued or close.
// Scripted errors come first, one per accept.
class MemListener : public Listener {
 public:
  // tag is the server end's.
  std::unique_ptr<MemEnd> dial(std::string tag = {}) {
    MemPair p = memPair();
    p.server->tag = std::move(tag);
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(p.server));
    cv_.notify_all();
    return std::move(p.client);
  }
  void failNext(Error e) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(e));
    cv_.notify_all();
  }
  Result<std::unique_ptr<Stream>> accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !errors_.empty() || !pending_.empty(); });
    if (!errors_.empty()) {
      Error e = errors_.front();
      errors_.pop_front();
      return e;
    }
    if (closed_) return closedError();
    std::unique_ptr<Stream> s = std::move(pending_.front());
    pending_.pop_front();
    ++accepted;
    return s;
  }
  Status close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::string addr() const override { return "mem"; }

  int accepted = 0;  // read after serve returned

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<MemEnd>> pending_;
  std::deque<Error> errors_;
  bool closed_ = false;
};

// Reads one line from a client end (blocking), without its line feed; empty
// at the end of the stream.
inline std::string readLineFrom(Stream& s) {
  std::string line;
  char c;
  for (;;) {
    auto n = s.read(&c, 1);
    if (!n || *n == 0) return line;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace khtest
