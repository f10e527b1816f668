#include "linsys/tcp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/ip.h"
#include "linsys/fd.h"

namespace kh::linsys {
namespace {

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Target target(const IpAddr& ip, uint16_t port) {
  Target t;
  if (ip.v4 || ip.isV4Mapped()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.bytes.data() + (ip.v4 ? 0 : 12), 4);
    std::memcpy(&t.addr, &a, sizeof a);
    t.len = sizeof a;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, ip.bytes.data(), 16);
    std::memcpy(&t.addr, &a, sizeof a);
    t.len = sizeof a;
  }
  return t;
}

}  // namespace

std::optional<uint16_t> TcpPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t n = 0;
    for (char c : text) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    return static_cast<uint16_t>(n);
  }
  // A name is looked up as sing-box's own listener looks it up.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (getaddrinfo(nullptr, std::string(text).c_str(), &hints, &res) != 0 || !res)
    return std::nullopt;
  uint16_t port = 0;
  if (res->ai_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port);
  else if (res->ai_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_port);
  freeaddrinfo(res);
  if (port == 0) return std::nullopt;
  return port;
}

Status DialTcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  const bool bare6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string where =
      bare6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const std::optional<std::vector<IpAddr>> addrs = dialAddrs(host);
  if (!addrs) return Error(fmt::format("{} 不是 IP 地址，也不是 localhost", host));
  const steady_clock::time_point deadline =
      steady_clock::now() + std::max(limit, std::chrono::milliseconds::zero());
  const std::string connectLead = fmt::format("connect {}：", where);

  std::optional<Error> failed;
  std::vector<Fd> pending;
  for (const IpAddr& ip : *addrs) {
    const Target t = target(ip, port);
    Fd s(::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s) {
      failed = Error::posix(errno, "socket：" + errnoText(errno));
      continue;
    }
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return {};
    if (errno != EINPROGRESS) {
      failed = Error::posix(errno, connectLead + errnoText(errno));
      continue;
    }
    pending.push_back(std::move(s));
  }

  while (!pending.empty()) {
    std::vector<pollfd> fds;
    fds.reserve(pending.size());
    for (const Fd& s : pending) fds.push_back({s.get(), POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - steady_clock::now(), steady_clock::duration::zero()));
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno, "poll：" + errnoText(errno));
    }
    if (n == 0)
      return Error::kind(ErrorKind::Timeout,
                         fmt::format("{} 毫秒内没连上 {}", limit.count(), where));
    std::vector<Fd> still;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) {
        still.push_back(std::move(pending[i]));
        continue;
      }
      // Writable is not enough: the outcome of the connect is SO_ERROR's.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        failed = Error::posix(errno, "getsockopt：" + errnoText(errno));
      else if (err == 0)
        return {};
      else
        failed = Error::posix(err, connectLead + errnoText(err));
    }
    pending = std::move(still);
  }
  return failed.value_or(Error(connectLead + "没连上"));
}

}  // namespace kh::linsys
