// The byte-stream and listener interfaces the pipe server and the ctl client
// work through, so the protocol code stays portable and testable in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"

namespace kh {

using StreamClock = std::chrono::steady_clock;
// A point in time after which a transfer fails with a timeout; the zero
// value (kNoDeadline) means none.
using Deadline = StreamClock::time_point;
inline constexpr Deadline kNoDeadline{};

// The error kinds callers tell apart. Any other failure is a System error
// (or a chain holding one) whose message names the operation.
inline Error eofError() { return Error::kind(ErrorKind::Eof, "EOF"); }
inline Error closedError() {
  return Error::kind(ErrorKind::Closed, "use of closed network connection");
}
inline Error timeoutError() { return Error::kind(ErrorKind::Timeout, "i/o timeout"); }
inline Error shortWriteError() { return Error::kind(ErrorKind::ShortWrite, "short write"); }

// One connected byte stream. One reader and one writer may run at the same
// time; close and the deadline setters may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is available, at least 1 byte, blocking until then. n == 0
  // returns 0 at once. The peer gone: Eof. A count > 0 is returned without
  // error; a failure that came with it shows again on the next call.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails; the stream is not usable after a failure.
  virtual Result<size_t> write(const char* buf, size_t n) = 0;
  // Idempotent; wakes blocked read and write with Closed and returns after
  // they have come back. Later calls fail with Closed.
  virtual Status close() = 0;

  // A deadline in the past fails a blocked transfer and every new one with
  // Timeout until the deadline is set again; kNoDeadline clears it.
  virtual void setDeadline(Deadline t) = 0;  // both directions
  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;

  // Convenience for callers that think in durations.
  void setReadTimeout(StreamClock::duration d) { setReadDeadline(StreamClock::now() + d); }
  void setTimeout(StreamClock::duration d) { setDeadline(StreamClock::now() + d); }
};

// Hands out one Stream per connecting client.
class Listener {
 public:
  virtual ~Listener() = default;

  // Blocks until a client is connected. After close: Closed.
  virtual Result<std::unique_ptr<Stream>> accept() = 0;
  // Idempotent, callable from another thread; wakes a blocked accept.
  // Streams already handed out stay open.
  virtual Status close() = 0;
  // What the listener listens on (the pipe name).
  virtual std::string addr() const = 0;
};

}  // namespace kh
