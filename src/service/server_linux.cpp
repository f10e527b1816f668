#include "service/server_linux.h"

#include <poll.h>

#include <cerrno>
#include <memory>

#include "linsys/socket.h"

namespace kh {
namespace {

// The caller's process by its pidfd, which readable means exited.
class PidfdProcess final : public PeerProcess {
 public:
  explicit PidfdProcess(linsys::Fd fd) : fd_(std::move(fd)) {}
  bool alive() override {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, 0);
      if (n >= 0) return n == 0;
      if (errno != EINTR) return true;  // not known to have ended
    }
  }

 private:
  linsys::Fd fd_;
};

}  // namespace

PeerOutcome socketPeerOf(Stream& conn, linsys::PidfdWay way) {
  PeerOutcome out;
  auto* unix = dynamic_cast<linsys::UnixConn*>(&conn);
  if (!unix) {
    out.status = Error("不是 Unix 套接字连接");
    return out;
  }
  Result<linsys::PeerCred> cred = linsys::PeerCredOf(unix->fd(), way);
  if (!cred) {
    out.status = cred.error().wrap("认不出连进来的是谁：");
    return out;
  }
  // Root is the administrator; any other caller is its uid, whom the
  // settings decide on.
  out.peer.uid = cred->uid;
  out.peer.pid = cred->pid;
  out.peer.gid = cred->gid;
  for (uint32_t g : cred->groups) out.peer.groups.push_back(g);
  if (cred->pidfd) out.peer.process = std::make_shared<PidfdProcess>(std::move(cred->pidfd));
  return out;
}

}  // namespace kh
