// Adapter lists built from the input: per adapter a flags byte (1 up,
// 2 loopback, 4 our TUN), the IPv4 and IPv6 metric bytes and a gateway
// count, then each gateway's socket address as a length byte and its bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/json.h"
#include "cmd/netwatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  std::vector<kh::AdapterInfo> list;
  while (pos < size && list.size() < 16) {
    kh::AdapterInfo a;
    const uint8_t flags = next();
    a.name = flags & 4 ? "KESTRUNE" : "a" + std::to_string(list.size());
    a.operStatus = flags & 1 ? kh::kIfOperStatusUp : 2;
    a.ifType = flags & 2 ? kh::kIfTypeSoftwareLoopback : 6;
    a.luid = list.size();
    a.ipv4Metric = next();
    a.ipv6Metric = next();
    for (int n = next() % 4; n > 0; --n) {
      const size_t len = std::min<size_t>(next() % 40, size - pos);
      a.gateways.emplace_back(reinterpret_cast<const char*>(data + pos), len);
      pos += len;
    }
    list.push_back(std::move(a));
  }

  const kh::NetState s = kh::chooseNet(list);
  if (s.Online) {
    if (s.ID.size() != 16 || s.ID.find_first_not_of("0123456789abcdef") != std::string::npos)
      __builtin_trap();
    // The gateway text is an address literal that reads back as itself.
    if (s.Name.empty() || !kh::parseIp(s.Gateway)) __builtin_trap();
    if (kh::isOurTun(list[0]) && list.size() == 1) __builtin_trap();
  } else if (!s.ID.empty() || !s.Name.empty() || !s.Gateway.empty()) {
    __builtin_trap();
  }
  kh::json::Writer w;
  kh::writeNetState(w, s);
  auto text = w.finish();
  if (!text || !kh::json::parse(*text)) __builtin_trap();
  return 0;
}
