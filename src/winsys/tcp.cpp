#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ip.h"
#include "base/unicode.h"
#include "winsys/tcp.h"

namespace kh::winsys {

static_assert(std::is_same_v<SocketTraits::Value, SOCKET>);
static_assert(SocketTraits::none() == INVALID_SOCKET);

void SocketTraits::close(Value v) { closesocket(v); }

namespace {

class Winsock {
 public:
  Winsock() : rc_(WSAStartup(MAKEWORD(2, 2), &data_)) {}
  ~Winsock() {
    if (rc_ == 0) WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  int rc() const { return rc_; }

 private:
  WSADATA data_{};
  int rc_;
};

struct Target {
  sockaddr_storage addr{};
  int len = 0;
};

Target target(const IpAddr& ip, uint16_t port) {
  Target t;
  if (ip.v4 || ip.isV4Mapped()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data() + (ip.v4 ? 0 : 12), 4);
    t.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
    t.len = sizeof *a;
  }
  return t;
}

}  // namespace

Status StartWinsock() {
  static const Winsock winsock;
  if (winsock.rc() != 0) return sysError("WSAStartup：", static_cast<DWORD>(winsock.rc()));
  return {};
}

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
  if (text.find('\0') != std::string_view::npos || !StartWinsock()) return std::nullopt;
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
  if (Status st = StartWinsock(); !st) return st;
  const bool bare6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string where =
      bare6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const std::optional<std::vector<IpAddr>> addrs = dialAddrs(host);
  if (!addrs) return Error(fmt::format("{} 不是 IP 地址，也不是 localhost", host));
  const steady_clock::time_point deadline =
      steady_clock::now() + std::max(limit, std::chrono::milliseconds::zero());
  const std::string connectLead = fmt::format("connect {}：", where);

  std::optional<Error> failed;
  std::vector<Socket> pending;
  for (const IpAddr& ip : *addrs) {
    const Target t = target(ip, port);
    Socket s(socket(t.addr.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!s) {
      failed = sysError("socket：", static_cast<DWORD>(WSAGetLastError()));
      continue;
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
      failed = sysError("ioctlsocket：", static_cast<DWORD>(WSAGetLastError()));
      continue;
    }
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) return {};
    if (const int err = WSAGetLastError(); err != WSAEWOULDBLOCK) {
      failed = sysError(connectLead, static_cast<DWORD>(err));
      continue;
    }
    pending.push_back(std::move(s));
  }

  while (!pending.empty()) {
    fd_set writable, broken;
    FD_ZERO(&writable);
    FD_ZERO(&broken);
    for (const Socket& s : pending) {
      FD_SET(s.get(), &writable);
      FD_SET(s.get(), &broken);
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max(deadline - steady_clock::now(), steady_clock::duration::zero()));
    timeval tv{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
    const int n = select(0, nullptr, &writable, &broken, &tv);
    if (n == SOCKET_ERROR) return sysError("select：", static_cast<DWORD>(WSAGetLastError()));
    if (n == 0)
      return Error::kind(ErrorKind::Timeout,
                         fmt::format("{} 毫秒内没连上 {}", limit.count(), where));
    for (auto it = pending.begin(); it != pending.end();) {
      const SOCKET s = it->get();
      const bool up = FD_ISSET(s, &writable), down = FD_ISSET(s, &broken);
      if (!up && !down) {
        ++it;
        continue;
      }
      // Writable is not enough: the outcome of the connect is SO_ERROR's.
      int err = 0;
      int len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        failed = sysError("getsockopt：", static_cast<DWORD>(WSAGetLastError()));
      else if (err == 0 && !down)
        return {};
      else
        failed = err != 0 ? sysError(connectLead, static_cast<DWORD>(err))
                          : Error(connectLead + "没连上");
      it = pending.erase(it);
    }
  }
  return failed.value_or(Error(connectLead + "没连上"));
}

}  // namespace kh::winsys
