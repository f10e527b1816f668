// The Windows half of sysproxy: the per-user WinINet proxy settings of the
// default connection, and where the backup of the user's own settings lives.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "cmd/sysproxy.h"

namespace kh::winsys {

// The settings in force: the flags as the Internet Options dialog shows
// them (option 10), else the stored flags (option 1).
Result<ProxySettings> QueryProxy();

// Replaces the settings (the direct bit always added) and tells running
// programs. A text with a NUL character fails before anything changes.
Status SetProxy(uint32_t flags, const std::string& server, const std::string& bypass,
                const std::string& autoConfigURL);

// The WinINet settings as a ProxyStore.
class WinInetProxy final : public ProxyStore {
 public:
  Result<ProxySettings> QueryProxy() override { return winsys::QueryProxy(); }
  Status SetProxy(uint32_t flags, const std::string& server, const std::string& bypass,
                  const std::string& autoConfigURL) override {
    return winsys::SetProxy(flags, server, bypass, autoConfigURL);
  }
};

// %LOCALAPPDATA%\Kestrune\sysproxy-backup.json; without LOCALAPPDATA the
// user's local application data folder, without that a relative path.
std::string DefaultProxyBackupPath();

}  // namespace kh::winsys
