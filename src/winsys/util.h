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

namespace kh::winsys {

// A move-only owner of one handle-like value; Traits says how to close it and
// which values mean "none". reset() keeps GetLastError intact, so an error
// path can close handles before it reads the error code.
template <class Traits>
class Scoped {
 public:
  using Value = typename Traits::Value;
  Scoped() = default;
  explicit Scoped(Value v) : v_(v) {}
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Scoped(Scoped&& o) noexcept : v_(o.release()) {}
  Scoped& operator=(Scoped&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Scoped() { reset(); }

  Value get() const { return v_; }
  bool valid() const { return !Traits::invalid(v_); }
  explicit operator bool() const { return valid(); }
  Value release() { return std::exchange(v_, Traits::none()); }
  void reset(Value v = Traits::none()) {
    Value old = std::exchange(v_, v);
    if (!Traits::invalid(old)) {
      DWORD saved = GetLastError();
      Traits::close(old);
      SetLastError(saved);
    }
  }
  // For out-parameters: closes the current value and hands out its slot.
  Value* receive() {
    reset();
    return &v_;
  }

 private:
  Value v_ = Traits::none();
};

struct HandleTraits {
  using Value = HANDLE;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr || v == INVALID_HANDLE_VALUE; }
  static void close(Value v) { CloseHandle(v); }
};
using Handle = Scoped<HandleTraits>;

struct LocalMemTraits {
  using Value = HLOCAL;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { LocalFree(v); }
};
using LocalMem = Scoped<LocalMemTraits>;

struct GlobalMemTraits {
  using Value = HGLOBAL;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { GlobalFree(v); }
};
using GlobalMem = Scoped<GlobalMemTraits>;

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

struct ModuleTraits {
  using Value = HMODULE;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  static void close(Value v) { FreeLibrary(v); }
};
using Module = Scoped<ModuleTraits>;

std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);
std::string fromWide(const wchar_t* utf16);

// The system's text for a Windows error code, without the trailing line break.
std::string errorText(DWORD code);
// An error of kind System whose message is lead + the system's text.
Error sysError(std::string_view lead, DWORD code);
// The same with GetLastError().
Error lastError(std::string_view lead);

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

// A duration as Go prints it: "3m0s", "15s", "1.5s", "300ms", "0s".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace kh::winsys
