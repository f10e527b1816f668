// The tests' one temporary directory: fresh and private to the test,
// removed with everything in it at the end. Links inside are removed, never
// followed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"

#ifdef _WIN32
#include <windows.h>

#include "winsys/util.h"
#else
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#endif

namespace khtest {

#ifdef _WIN32
// The names a FindFirstFileW pattern matches ("dir\\*", "dir\\x.*"),
// without "." and "..".
inline std::vector<std::string> findNames(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(kh::winsys::toWide(pattern).c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return names;
  struct Close {
    HANDLE f;
    ~Close() { FindClose(f); }
  } close{f};
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") names.push_back(kh::winsys::fromWide(name));
  } while (FindNextFileW(f, &fd));
  return names;
}

// Deletes a tree without following links: a link is only ever unlinked.
inline void removeTree(const std::string& path) {
  const std::wstring w = kh::winsys::toWide(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const auto& name : findNames(path + "\\*")) removeTree(path + "\\" + name);
    // A child that just ended may still hold the folder as its current
    // directory for a moment.
    eventually([&] { return RemoveDirectoryW(w.c_str()) != 0; }, std::chrono::seconds(1),
               std::chrono::milliseconds(20));
  } else if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(w.c_str());
  }
}
#endif

// A fresh directory under the system's temporary directory, named after
// tag, the process and a sequence number.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "t") {
#ifdef _WIN32
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    static int seq = 0;
    path_ = kh::winsys::fromWide(std::wstring_view(tmp, n)) + "kh-" + std::string(tag) + "-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++seq) + "-" +
            std::to_string(GetTickCount64());
    CreateDirectoryW(kh::winsys::toWide(path_).c_str(), nullptr);
#else
    static std::atomic<int> seq{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = (std::filesystem::temp_directory_path() /
             ("kh-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" +
              std::to_string(++seq) + "-" + std::to_string(ticks)))
                .string();
    std::filesystem::create_directories(path_);
#endif
  }
  ~TempDir() {
#ifdef _WIN32
    removeTree(path_);
#else
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name inside, joined with the platform's separator.
  std::string operator/(std::string_view name) const {
#ifdef _WIN32
    return path_ + "\\" + std::string(name);
#else
    return path_ + "/" + std::string(name);
#endif
  }

 private:
  std::string path_;
};

}  // namespace khtest
