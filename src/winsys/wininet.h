// The per-user WinINet proxy settings of the default connection, the lock
// that sysproxy's runs of one user take turns on, and where the backup of the
// user's own settings lives.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/proxy_settings.h"
#include "base/result.h"
#include "base/win32.h"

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

// A mutex this process holds; released and closed when it goes.
struct HeldMutexTraits {
  using Value = HANDLE;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) {
    ReleaseMutex(v);
    CloseHandle(v);
  }
};
using HeldMutex = Scoped<HeldMutexTraits>;

// set, restore and guard of one user take turns: each holds this lock from
// reading the settings and the backup to writing or deleting the backup and
// the restore-at-logon entry, so no decision is taken on what another is
// about to change. A mutex named in the session's namespace after the
// user's SID; one left by a killed process counts as free.
// waiting, when given, is called once when the lock is not free at once.
inline constexpr std::chrono::seconds kProxyLockWait{10};
std::string ProxyLockName();
Result<HeldMutex> LockProxy(std::chrono::milliseconds wait = kProxyLockWait,
                            const std::function<void()>& waiting = {});

// %LOCALAPPDATA%\Kestrune\sysproxy-backup.json; without an absolute
// LOCALAPPDATA the user's local application data folder as the shell knows
// it; "" when neither is known.
std::string DefaultProxyBackupPath();

// The path made absolute against the current directory, as the system
// resolves it.
Result<std::string> FullPath(const std::string& path);

}  // namespace kh::winsys
