#include "service/server_linux.h"

#include "linsys/socket.h"

namespace kh {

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
  return out;
}

}  // namespace kh
