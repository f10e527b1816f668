// Whole-file operations with Windows semantics: UTF-16 paths and a rename
// that replaces an existing file in one step.
#include "base/files.h"

#include <windows.h>

#include "winsys/util.h"

namespace kh {

using winsys::Handle;
using winsys::toWide;

namespace {

Error fileError(std::string_view lead, DWORD code) {
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::kind(missing ? ErrorKind::NotFound : ErrorKind::System,
                     std::string(lead) + winsys::errorText(code), code);
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Status removeTree(const std::wstring& path, DWORD attrs) {
  // A reparse point (junction, symbolic link) goes itself; what it points
  // to is left alone.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      Status st;
      do {
        const std::wstring_view name(fd.cFileName);
        if (name == L"." || name == L"..") continue;
        st = removeTree(path + L"\\" + fd.cFileName, fd.dwFileAttributes);
      } while (st && FindNextFileW(f, &fd));
      FindClose(f);
      if (!st) return st;
    }
  }
  if (attrs & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                     : DeleteFileW(path.c_str());
  if (!ok && !missing(GetLastError()))
    return fileError("remove " + winsys::fromWide(path) + ": ", GetLastError());
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fileError("open " + path + ": ", GetLastError());
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(h.get(), data.data(), chunk, &n, nullptr) || n == 0)
      return fileError("write " + path + ": ", GetLastError());
    data.remove_prefix(n);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(toWide(path).c_str()) && !missing(GetLastError()))
    return fileError("remove " + path + ": ", GetLastError());
  return {};
}

Status removeAll(const std::string& path) {
  const std::wstring w = toWide(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (missing(GetLastError())) return {};
    return fileError("remove " + path + ": ", GetLastError());
  }
  return removeTree(w, attrs);
}

Status restrictToOwner(const std::string&) { return {}; }

Result<std::string> readFile(const std::string& path) {
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fileError("open " + path + ": ", GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return fileError("read " + path + ": ", GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(toWide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  std::string parent = parentDir(path);
  if (!parent.empty() && parent != path)
    if (Status st = makeDirs(parent); !st) return st;
  if (!CreateDirectoryW(toWide(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fileError("mkdir " + path + ": ", GetLastError());
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  {
    Handle h(CreateFileW(toWide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fileError("open " + tmp + ": ", GetLastError());
    while (!data.empty()) {
      DWORD n = 0;
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      if (!WriteFile(h.get(), data.data(), chunk, &n, nullptr) || n == 0)
        return fileError("write " + tmp + ": ", GetLastError());
      data.remove_prefix(n);
    }
    if (!FlushFileBuffers(h.get())) return fileError("write " + tmp + ": ", GetLastError());
  }
  if (!MoveFileExW(toWide(tmp).c_str(), toWide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fileError("rename " + tmp + ": ", GetLastError());
  return {};
}

}  // namespace kh
