// The server's Linux glue: identifying the caller of a Unix socket
// connection from the kernel.
#pragma once

#include "base/stream.h"
#include "linsys/peercred.h"
#include "service/server.h"

namespace kh {

// Only Unix socket connections are known ("不是 Unix 套接字连接", UID and
// PID -1). way says how the caller's process is held (the seam of kernels
// without SO_PEERPIDFD).
PeerOutcome socketPeerOf(Stream& conn, linsys::PidfdWay way = linsys::PidfdWay::peerSocket);

}  // namespace kh
