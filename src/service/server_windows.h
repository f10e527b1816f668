// The server's Windows glue: identifying the caller of a pipe connection.
#pragma once

#include "base/stream.h"
#include "service/server.h"
#include "winsys/peer.h"

namespace kh {

// The standard identification: only pipe connections are known ("不是命名管道连接",
// UID and PID -1); a pipe's caller is asked through winsys::PipePeer. w
// replaces its witnesses in tests.
PeerOutcome pipePeerOf(Stream& conn, const winsys::PeerWitnesses& w = {});
// The same at accept: the pipe's caller is asked through
// winsys::PipeProcessPeer, its process's token.
PeerOutcome pipeCallerOf(Stream& conn, const winsys::PeerWitnesses& w = {});

}  // namespace kh
