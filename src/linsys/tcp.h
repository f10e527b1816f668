// TCP connects with a time limit: the readiness probe of the Clash API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace kh::linsys {

// The port of a host:port's port text: a number 1-65535 or a service name.
std::optional<uint16_t> TcpPort(std::string_view text);

// Whether a TCP connection to host:port is taken within limit; it is closed
// at once. host is an IPv4 or IPv6 literal, brackets allowed, or "localhost"
// (or empty), which tries 127.0.0.1 and ::1 at the same time.
Status DialTcp(std::string_view host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace kh::linsys
