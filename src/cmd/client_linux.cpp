#include <fmt/format.h>

#include <cerrno>

#include "cmd/client.h"
#include "linsys/peercred.h"
#include "linsys/socket.h"

namespace kh {

std::string defaultEndpoint() { return std::string(kDefaultSocketPath); }

// The service's socket, checked to be root's before a byte is sent: a
// socket put up by anyone else would get the request and could answer
// whatever it liked.
Dialer defaultDialer() {
  return [](std::string_view name,
            std::chrono::milliseconds timeout) -> Result<std::unique_ptr<Stream>> {
    const std::string path(name);
    auto conn = linsys::DialUnix(path, timeout);
    if (!conn) {
      const auto e = conn.error().errnoCode();
      // No socket there, or one nobody listens on.
      if (e == ENOENT || e == ECONNREFUSED) return conn.error().wrap("服务没在跑：");
      return conn.error();
    }
    auto peer = linsys::PeerIdsOf((*conn)->fd());
    if (!peer) return peer.error().wrap("认不出套接字 " + path + " 的另一端：");
    if (peer->uid != 0)
      return Error(
          fmt::format("套接字 {} 的另一端不是 root（uid {}），不跟它说话", path, peer->uid));
    return std::unique_ptr<Stream>(std::move(*conn));
  };
}

}  // namespace kh
