#include "service/server_windows.h"

#include "winsys/pipe.h"

namespace kh {

namespace {

using Identify = Status (*)(const winsys::PipeConn&, winsys::PeerIdentity&,
                            const winsys::PeerWitnesses&);

PeerOutcome peerBy(Identify identify, Stream& conn, const winsys::PeerWitnesses& w) {
  auto* pipe = dynamic_cast<winsys::PipeConn*>(&conn);
  if (!pipe) return {Peer{-1, -1, ""}, Error("不是命名管道连接")};
  winsys::PeerIdentity id;
  Status st = identify(*pipe, id, w);
  if (!st) return {Peer{-1, id.pid, id.sid}, st};
  return {makePeer(id.pid, id.sid, id.admin), {}};
}

}  // namespace

PeerOutcome pipePeerOf(Stream& conn, const winsys::PeerWitnesses& w) {
  return peerBy(winsys::PipePeer, conn, w);
}

PeerOutcome pipeCallerOf(Stream& conn, const winsys::PeerWitnesses& w) {
  return peerBy(winsys::PipeProcessPeer, conn, w);
}

}  // namespace kh
