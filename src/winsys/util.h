// Small pieces every Windows facility needs: owning handle types, UTF-16
// conversion at the API boundary, system error texts and functions bound by
// name from the system directory only.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/win32.h"

namespace kh::winsys {

// A service or the service manager.
struct ServiceTraits {
  using Value = SC_HANDLE;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { CloseServiceHandle(v); }
};
using ScHandle = Scoped<ServiceTraits>;

// An opened or created registry key; never one of the predefined roots.
struct RegKeyTraits {
  using Value = HKEY;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { RegCloseKey(v); }
};
using RegKey = Scoped<RegKeyTraits>;

// A route or interface change registration (NotifyRouteChange2,
// NotifyIpInterfaceChange). Cancelling waits for callbacks in progress.
// Wine hands out a null handle for a registration that succeeded, so a
// registration is held with its own flag, not by its value.
void cancelChangeNotify(HANDLE h);
class ChangeNotify {
 public:
  ChangeNotify() = default;
  // For a registration that succeeded, whatever handle it gave.
  static ChangeNotify adopt(HANDLE h) {
    ChangeNotify n;
    n.h_ = h;
    n.live_ = true;
    return n;
  }
  ChangeNotify(const ChangeNotify&) = delete;
  ChangeNotify& operator=(const ChangeNotify&) = delete;
  ChangeNotify(ChangeNotify&& o) noexcept
      : h_(std::exchange(o.h_, nullptr)), live_(std::exchange(o.live_, false)) {}
  ChangeNotify& operator=(ChangeNotify&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  ~ChangeNotify() { reset(); }
  bool valid() const { return live_; }
  HANDLE get() const { return h_; }
  void reset() {
    if (!std::exchange(live_, false)) return;
    DWORD saved = GetLastError();
    if (h_) cancelChangeNotify(h_);
    h_ = nullptr;
    SetLastError(saved);
  }

 private:
  HANDLE h_ = nullptr;
  bool live_ = false;
};

// Restricts DLL loading of the whole process to the system directory, so a
// planted DLL beside the program or in the current directory is never loaded.
void restrictDllSearch();

// Looks a function up by name at first use, loading its DLL from the system
// directory only. Thread-safe; the module stays loaded for the process.
FARPROC systemProc(const wchar_t* dll, const char* name);

template <class Fn>
Fn* systemFunc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(systemProc(dll, name)));
}

}  // namespace kh::winsys
