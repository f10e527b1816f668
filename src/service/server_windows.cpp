#include "service/server_windows.h"

#include "winsys/pipe.h"

namespace kh {

PeerOutcome pipePeerOf(Stream& conn, const winsys::PeerWitnesses& w) {
  auto* pipe = dynamic_cast<winsys::PipeConn*>(&conn);
  if (!pipe) return {Peer{-1, -1, ""}, Error("不是命名管道连接")};
  winsys::PeerIdentity id;
  Status st = winsys::PipePeer(*pipe, id, w);
  if (!st) return {Peer{-1, id.pid, id.sid}, st};
  return {makePeer(id.pid, id.sid, id.admin), {}};
}

PeerOutcome pipeCallerOf(Stream& conn, const winsys::PeerWitnesses& w) {
  auto* pipe = dynamic_cast<winsys::PipeConn*>(&conn);
  if (!pipe) return {Peer{-1, -1, ""}, Error("不是命名管道连接")};
  winsys::PeerIdentity id;
  Status st = winsys::PipeProcessPeer(*pipe, id, w);
  if (!st) return {Peer{-1, id.pid, id.sid}, st};
  return {makePeer(id.pid, id.sid, id.admin), {}};
}

}  // namespace kh
