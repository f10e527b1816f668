#include "linsys/self.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kh::linsys {

Result<std::string> ExePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::posix(errno, "readlink /proc/self/exe：" + errnoText(errno));
  if (static_cast<size_t>(n) == buf.size()) return Error("readlink /proc/self/exe：路径太长");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> ExeDir() {
  Result<std::string> exe = ExePath();
  if (!exe) return exe;
  const size_t slash = exe->find_last_of('/');
  if (slash == std::string::npos) return Error("不是绝对路径：" + *exe);
  return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

}  // namespace kh::linsys
