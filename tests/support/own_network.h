// A network namespace of the process's own, its loopback up: what runs
// there (the Core's network clean-up, the service, sing-box's stand-in)
// may add and remove routing rules and links without ever touching the
// machine's own. Linux only; needs root (CAP_SYS_ADMIN).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace khtest {

// Moves the calling thread (call it before any other thread starts, so that
// every later one and every child is inside) into a new network namespace
// and brings its loopback up. An empty string, or what failed.
inline std::string enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
      err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

}  // namespace khtest
