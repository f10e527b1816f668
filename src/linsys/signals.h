// The stop signals (SIGTERM, SIGINT) taken out of normal delivery so that
// one thread waits for them: made before any other thread starts, since a
// thread inherits the signal mask of the one that made it.
#pragma once

#include <csignal>
#include <memory>

#include "base/result.h"
#include "linsys/fd.h"

namespace kh::linsys {

class StopSignals {
 public:
  // Blocks the stop signals in this thread and opens their descriptor.
  // With restore, the end of this object restores the thread's earlier
  // mask; without, they stay blocked, so that a second stop signal during
  // the shutdown cannot end the process by its default action.
  static Result<std::unique_ptr<StopSignals>> Block(bool restore);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Until a stop signal arrives (its number) or Wake is called (0).
  Result<int> Wait();
  // Ends a Wait, from any thread; a later Wait returns at once.
  void Wake();

 private:
  StopSignals() = default;
  sigset_t old_{};
  bool restore_ = false;
  Fd signals_;
  Fd wake_;
};

// "SIGTERM" or "SIGINT" ("signal" for any other).
const char* SignalName(int sig);

}  // namespace kh::linsys
