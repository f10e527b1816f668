// TCP connects with a time limit, for asking whether something listens on a
// loopback port (the Clash API of a starting sing-box, the system proxy).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/win32.h"

namespace kh::winsys {

// SOCKET without winsock2.h, which must come before windows.h and so is no
// header's to include; tcp.cpp checks that the two agree.
struct SocketTraits {
  using Value = UINT_PTR;
  static constexpr Value none() { return ~Value{0}; }
  static bool invalid(Value v) { return v == none(); }
  static void close(Value v);
};
using Socket = Scoped<SocketTraits>;

// Winsock 2.2 for the whole process, started at the first call and cleaned
// up at exit; the outcome of that one start.
Status StartWinsock();

// A TCP port as a listener of sing-box's takes it: decimal from 1 to 65535,
// leading zeros allowed, or a service name the system knows ("http").
std::optional<uint16_t> TcpPort(std::string_view text);

// Whether a TCP connection to host:port is taken within limit; it is closed
// at once. host is an IPv4 or IPv6 literal, brackets allowed, or "localhost"
// or "" for 127.0.0.1 and ::1, which are dialled at the same time so that one
// that never answers cannot use up the other's time. No name is looked up:
// nothing outlasts the limit. An IPv4-mapped address is dialled as IPv4,
// where Go listens for it. Fails with a Timeout error when the limit passes.
Status DialTcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace kh::winsys
