#include "linsys/peercred.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kh::linsys {

namespace {

// Linux 6.5's option for the peer's pidfd; Debian 12's headers predate it.
constexpr int kSoPeerPidfd = 77;

Error errnoError(const std::string& lead, int e) {
  return Error::posix(e, lead + "：" + errnoText(e));
}

Result<std::vector<uint32_t>> peerGroups(int sock) {
  std::vector<gid_t> buf(32);
  for (;;) {
    auto len = static_cast<socklen_t>(buf.size() * sizeof(gid_t));
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, buf.data(), &len) == 0) {
      buf.resize(len / sizeof(gid_t));
      return std::vector<uint32_t>(buf.begin(), buf.end());
    }
    // Too small: len says how much the list needs.
    if (errno != ERANGE) return errnoError("getsockopt SO_PEERGROUPS", errno);
    buf.resize(std::max(len / sizeof(gid_t), buf.size() * 2));
  }
}

// The process behind pid. Between the connect, when the kernel recorded
// the pid, and this open, the caller may have exited and its pid been given
// to a new process, which the pidfd would then hold. A caller gone closes
// its end of the connection, so a connection still open after the open
// shows that the pid was not free in between, unless the caller had handed
// its end to another process that outlives it: that window is what is left.
Result<Fd> pidfdOfPid(int sock, int pid) {
  // Through syscall: Debian 12's <sys/pidfd.h> declares pidfd_open without C
  // linkage, so a C++ call of it does not link.
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errnoError("pidfd_open " + std::to_string(pid), errno);
  pollfd p{sock, 0, 0};
  if (::poll(&p, 1, 0) < 0) return errnoError("poll", errno);
  if (p.revents & POLLHUP) return Error("进程 " + std::to_string(pid) + " 已经断开了连接");
  return fd;
}

}  // namespace

Result<PeerIds> PeerIdsOf(int sock) {
  ucred cr{};
  socklen_t len = sizeof cr;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0)
    return errnoError("getsockopt SO_PEERCRED", errno);
  return PeerIds{cr.pid, cr.uid, cr.gid};
}

Result<PeerCred> PeerCredOf(int sock, PidfdWay way) {
  auto ids = PeerIdsOf(sock);
  if (!ids) return ids.error();
  auto groups = peerGroups(sock);
  if (!groups) return groups.error();
  PeerCred c;
  c.pid = ids->pid;
  c.uid = ids->uid;
  c.gid = ids->gid;
  c.groups = std::move(*groups);
  // SO_PEERGROUPS lists the supplementary groups only.
  if (std::find(c.groups.begin(), c.groups.end(), c.gid) == c.groups.end())
    c.groups.push_back(c.gid);

  if (way == PidfdWay::peerSocket) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(sock, SOL_SOCKET, kSoPeerPidfd, &pidfd, &len) == 0) {
      c.pidfd.reset(pidfd);
      return c;
    }
    // An older kernel does not know the option.
    if (errno != ENOPROTOOPT) return errnoError("getsockopt SO_PEERPIDFD", errno);
  }
  auto fd = pidfdOfPid(sock, c.pid);
  if (!fd) return fd.error();
  c.pidfd = std::move(*fd);
  return c;
}

}  // namespace kh::linsys
