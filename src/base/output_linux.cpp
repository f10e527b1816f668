#include <unistd.h>

#include <cerrno>

#include "base/output.h"

namespace kh {
namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view text) { return writeAll(1, text); }
bool writeStderr(std::string_view text) { return writeAll(2, text); }

Result<std::string> readStdin(size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("读标准输入失败：" + errnoText(errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace kh
