// The system proxy controller the Core sets and puts back around a run.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "wire/records.h"

namespace kh {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  virtual bool Active() = 0;
  virtual Status Clear() = 0;
  virtual Status RestoreStale() = 0;
  virtual Status Set(const ProxySpec& proxy) = 0;
  virtual bool Supported() = 0;
};

inline constexpr std::string_view kProxyUnsupported = "这个系统上 helper 不管系统代理，App 自己设";

// Supports nothing: on Windows the App sets the proxy itself.
std::shared_ptr<SystemProxy> unsupportedProxy();

}  // namespace kh
