// TCP connects with a time limit against real loopback sockets (Linux).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "linsys/fd.h"
#include "linsys/tcp.h"

namespace kh::linsys {
namespace {

enum class Family { v4, v6 };

// A socket bound to the loopback address of family, listening with backlog
// when it is set; port 0 lets the system choose.
struct Bound {
  Fd s;
  uint16_t port = 0;
};

std::optional<Bound> bindLoopback(Family f, uint16_t port, std::optional<int> backlog) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (f == Family::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  }
  Bound b{Fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP))};
  if (!b.s) return std::nullopt;
  // IPv6 alone, so a dial that reaches it did not go through IPv4.
  const int v6only = 1;
  if (f == Family::v6 &&
      setsockopt(b.s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
    return std::nullopt;
  if (bind(b.s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (getsockname(b.s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  b.port = ntohs(f == Family::v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (backlog && listen(b.s.get(), *backlog) != 0) return std::nullopt;
  return b;
}

#include "tcp_dial_cases.h"

}  // namespace
}  // namespace kh::linsys
