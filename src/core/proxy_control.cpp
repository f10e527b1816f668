#include "core/proxy_control.h"

namespace kh {

namespace {
class UnsupportedProxy final : public SystemProxy {
 public:
  bool Active() override { return false; }
  Status Clear() override { return {}; }
  Status RestoreStale() override { return {}; }
  Status Set(const ProxySpec&) override { return Error(std::string(kProxyUnsupported)); }
  bool Supported() override { return false; }
};
}  // namespace

std::shared_ptr<SystemProxy> unsupportedProxy() { return std::make_shared<UnsupportedProxy>(); }

}  // namespace kh
