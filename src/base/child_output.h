// A child's output as its readers keep it: the Core's supervised runs and
// the launcher's collected ones use the same drain time and the same tail.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kh {

// How long the output is still read after the child has exited. A
// grandchild may hold the pipe's write end; the end of the stream is not
// waited for beyond this.
inline constexpr std::chrono::milliseconds kOutputDrain{700};

// Drops all but the last keep bytes once out holds twice that, so the cost
// stays linear in what was written. keep == SIZE_MAX keeps everything.
inline void keepTail(std::string& out, size_t keep) {
  if (out.size() >= keep && out.size() - keep >= keep) out.erase(0, out.size() - keep);
}

}  // namespace kh
