#include "linsys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linsys/fd.h"

namespace kh::linsys {

Status NotifyServiceManager(std::string_view state, const EnvFn& env) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment changes only before threads start.
  const char* name = env ? env("NOTIFY_SOCKET") : std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const std::string where(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (where[0] != '/' && where[0] != '@')
    return Error("NOTIFY_SOCKET 不是路径也不是 @ 开头的名字：" + where);
  if (where.size() >= sizeof addr.sun_path) return Error("NOTIFY_SOCKET 太长：" + where);
  std::memcpy(addr.sun_path, where.data(), where.size());
  // An abstract name starts with a NUL and has no terminator.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  if (where[0] == '@')
    addr.sun_path[0] = '\0';
  else
    ++len;
  Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Error::posix(errno, "socket：" + errnoText(errno));
  for (;;) {
    const ssize_t n = ::sendto(s.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return Error::posix(errno, "sendto " + where + "：" + errnoText(errno));
  }
}

}  // namespace kh::linsys
