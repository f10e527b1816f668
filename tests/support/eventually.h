// Waiting in a test for what another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace khtest {

// Asks done() until it holds or limit has passed, pausing `every` between
// looks; true when it held. It is asked once more after the pause that
// crosses the deadline, so a machine slow to wake the test still counts.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace khtest
