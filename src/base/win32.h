// What every Windows half of the program needs, the base library's own
// included: owning handle types, UTF-16 at the API boundary and system error
// texts. Only platform halves (*_windows.cpp, src/winsys) include it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where an open file or directory really is, as the system names it, without
// the "\\?\" prefix ("C:\ProgramData\x"; a UNC path as "\\server\share\x").
// Whatever a link or a file system reports, this is what the handle reaches.
Result<std::wstring> finalPath(HANDLE h);

// The final path the entry at path should have: its directory's final path
// followed by its name. Lives with the file operations.
Result<std::wstring> expectedFinalPath(const std::string& path);

// The entries of an open directory, read through its handle, so what is
// listed is the directory that was checked. "." and ".." left out.
struct DirEntry {
  std::string name;
  DWORD attributes;
};
Result<std::vector<DirEntry>> listDir(HANDLE dir);

// Whether the open handle h is the regular file that path names: no reparse
// point, no directory, one name only, and its final path is path's (the
// parent's final path and the name). Otherwise an error of kind NotRegular
// ("%s 不是普通文件"). Lives with the file operations.
Status regularFileAt(HANDLE h, const std::string& path);

// Whether path is tree itself or lies below it, ignoring case the way the
// file system does.
bool pathWithin(std::wstring_view path, std::wstring_view tree);

}  // namespace kh::winsys
