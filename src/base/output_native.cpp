#include <unistd.h>

#include <cerrno>

#include "base/output.h"

namespace kh {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(1, text); }
void writeStderr(std::string_view text) { writeAll(2, text); }

}  // namespace kh
