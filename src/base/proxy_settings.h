// The per-user proxy settings of the default connection as the system
// keeps them, and the store they are read from and written to: the platform
// layer supplies the real store, tests one in memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace kh {

// WinINet proxy type bits.
inline constexpr uint32_t kProxyTypeDirect = 1;
inline constexpr uint32_t kProxyTypeProxy = 2;
inline constexpr uint32_t kProxyTypeAutoProxyUrl = 4;
inline constexpr uint32_t kProxyTypeAutoDetect = 8;

// One snapshot of the per-connection settings of the default connection.
struct ProxySettings {
  uint32_t flags = 0;
  std::string server;
  std::string bypass;
  std::string autoConfigURL;

  bool ManualProxy() const { return (flags & kProxyTypeProxy) != 0; }
  // For people: "代理 …", "脚本 …", "自动检测" joined by "、", or "直连".
  std::string String() const;

  void writeJSON(json::Writer& w) const;
  static Status decode(const json::Value& v, ProxySettings& out);
  bool operator==(const ProxySettings&) const = default;
};

// The per-user settings. SetProxy always adds the direct bit.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;
  virtual Result<ProxySettings> QueryProxy() = 0;
  virtual Status SetProxy(uint32_t flags, const std::string& server, const std::string& bypass,
                          const std::string& autoConfigURL) = 0;
};

}  // namespace kh
