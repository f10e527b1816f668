// What the system lists of its network adapters, in its own terms, and a
// registration for its change notifications: the platform layer reads them,
// the netwatch command decides what they mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kh {

// What the system lists of one adapter, in the system's own terms.
struct AdapterInfo {
  std::string name;         // friendly name, UTF-8
  std::string description;  // UTF-8
  uint32_t operStatus = 0;  // IfOperStatusUp is 1
  uint32_t ifType = 0;      // IF_TYPE_SOFTWARE_LOOPBACK is 24
  uint64_t luid = 0;
  uint32_t ipv4Metric = 0;
  uint32_t ipv6Metric = 0;
  // Each gateway's socket address as the system laid it out in memory
  // (family in the first two bytes, host order), at most its stated length.
  std::vector<std::string> gateways;
};

inline constexpr uint32_t kIfOperStatusUp = 1;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// A registration for change notifications; cancelled when destroyed.
class NetSubscription {
 public:
  virtual ~NetSubscription() = default;
};

}  // namespace kh
