// IP address literals and host:port splitting, with the acceptance rules of
// Go's net/netip and net.SplitHostPort (which the App and sing-box use), so
// that what the helper accepts is read the same way by the child.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kh {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  bool v4 = false;

  // 127.0.0.0/8, its IPv4-mapped IPv6 form, or ::1.
  bool isLoopback() const;
  // ::ffff:a.b.c.d
  bool isV4Mapped() const;
};

// IPv4 as four dotted decimal parts (0-255, no leading zeros) or IPv6 text,
// including "::" compression and a trailing dotted IPv4 part. Zones ("%eth0"),
// brackets, prefixes and anything else fail.
std::optional<IpAddr> parseIp(std::string_view text);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port"; the port follows the last colon. Fails on a
// missing port colon, a bare host with a colon ("::1:80"), a misplaced or
// unbalanced bracket. Neither part is examined further; both may be empty.
std::optional<HostPort> splitHostPort(std::string_view text);

// The addresses a connect to host tries: an IP literal (brackets allowed),
// or for "localhost" and the empty host 127.0.0.1 then ::1; nullopt for any
// other form.
std::optional<std::vector<IpAddr>> dialAddrs(std::string_view host);

}  // namespace kh
