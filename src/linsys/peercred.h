// Who is at the other end of a connected Unix socket, as the kernel recorded
// it when the connection was made (the client's credentials at connect, the
// server's at listen).
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "linsys/fd.h"

namespace kh::linsys {

// pid 0: the peer's process is not visible from this pid namespace.
struct PeerIds {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// SO_PEERCRED alone: enough for a client to check its server.
Result<PeerIds> PeerIdsOf(int sock);

struct PeerCred {
  int pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;  // the primary group
  // The supplementary groups as the kernel lists them, then the primary
  // group when they do not hold it.
  std::vector<uint32_t> groups;
  // The peer's process, held so that its pid cannot name another one.
  Fd pidfd;
};

// How the peer's process is taken hold of.
enum class PidfdWay {
  // SO_PEERPIDFD, the process that made the connection; on a kernel without
  // it (before 6.5, Debian 12's own), pidfd_open of the pid.
  peerSocket,
  // pidfd_open of the pid only, as on a kernel without SO_PEERPIDFD.
  pidOnly,
};

// The peer's ids, all its groups and its process. Fails when any of them
// cannot be learned, the process included (it may have exited since).
Result<PeerCred> PeerCredOf(int sock, PidfdWay way = PidfdWay::peerSocket);

}  // namespace kh::linsys
