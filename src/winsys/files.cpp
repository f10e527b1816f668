// Whole-file operations with Windows semantics: UTF-16 paths and a rename
// that replaces an existing file in one step.
#include "base/files.h"

#include <windows.h>

#include "winsys/secure.h"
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

}  // namespace

namespace {

// Creates or truncates path and writes data whole, flushed to the disk
// first when asked.
Status writeWhole(const std::string& path, std::string_view data, bool flush) {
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
  if (flush && !FlushFileBuffers(h.get())) return fileError("write " + path + ": ", GetLastError());
  return {};
}

}  // namespace

Status writeFile(const std::string& path, std::string_view data) {
  return writeWhole(path, data, false);
}

Status removeFile(const std::string& path) {
  if (!DeleteFileW(toWide(path).c_str()) && !missing(GetLastError()))
    return fileError("remove " + path + ": ", GetLastError());
  return {};
}

Status removeAll(const std::string& path) {
  // One removal for every tree: entries are opened as themselves, so a link
  // inside goes and what it points to stays.
  return winsys::RemoveTree(path);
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
  const std::string tmp = path + ".tmp";
  if (Status st = writeWhole(tmp, data, true); !st) return st;
  return renameReplace(tmp, path);
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fileError("rename " + from + ": ", GetLastError());
  return {};
}

}  // namespace kh
