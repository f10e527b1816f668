#include "base/ip.h"

#include "base/unicode.h"

namespace kh {

namespace {

// Four dotted decimal fields into out[0..3]; the whole text must be used.
bool parseV4(std::string_view s, uint8_t* out) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')
      return false;  // leading zero: "010" is octal elsewhere
    unsigned v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + unsigned(s[i] - '0');
      if (v > 255) return false;
    }
    out[fields++] = static_cast<uint8_t>(v);
    if (fields == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int h = hexValue(s[off]);
      if (h < 0) break;
      if (off > 3) return false;  // five or more digits
      acc = (acc << 4) | uint32_t(h);
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // A trailing dotted IPv4 part replaces the last two groups.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!parseV4(s, &ip[size_t(i)])) return false;
      s = {};
      i += 4;
      break;
    }
    ip[size_t(i)] = static_cast<uint8_t>(acc >> 8);
    ip[size_t(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[size_t(j) + size_t(n)] = ip[size_t(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[size_t(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

bool IpAddr::isV4Mapped() const {
  if (v4) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[size_t(i)] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IpAddr::isLoopback() const {
  if (v4) return bytes[0] == 127;
  if (isV4Mapped()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[size_t(i)] != 0) return false;
  return bytes[15] == 1;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  // The first '.' or ':' tells the family, as in netip.ParseAddr.
  for (char c : text) {
    if (c == '.') {
      IpAddr a;
      a.v4 = true;
      if (!parseV4(text, a.bytes.data())) return std::nullopt;
      return a;
    }
    if (c == ':') {
      IpAddr a;
      if (!parseV6(text, a.bytes)) return std::nullopt;
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  size_t j = 0, k = 0;  // no '[' from j on, no ']' from k on
  if (s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "]" not followed by the last colon
    hp.host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = s.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos) return std::nullopt;
  if (s.find(']', k) != std::string_view::npos) return std::nullopt;
  hp.port = s.substr(colon + 1);
  return hp;
}

std::optional<std::vector<IpAddr>> dialAddrs(std::string_view host) {
  if (host.empty() || equalFold(host, "localhost"))
    return {{*parseIp("127.0.0.1"), *parseIp("::1")}};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::optional<IpAddr> ip = parseIp(host);
  if (!ip) return std::nullopt;
  return {{*ip}};
}

}  // namespace kh
