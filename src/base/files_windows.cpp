// Whole-file operations with Windows semantics: UTF-16 paths and a rename
// that replaces an existing file in one step.
#include <fmt/format.h>
#include <windows.h>

#include <vector>

#include "base/files.h"
#include "base/win32.h"

namespace kh {

using winsys::DirEntry;
using winsys::expectedFinalPath;
using winsys::finalPath;
using winsys::fromWide;
using winsys::Handle;
using winsys::lastError;
using winsys::listDir;
using winsys::pathWithin;
using winsys::sysError;
using winsys::toWide;

namespace {

Error fileError(std::string_view lead, DWORD code) {
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error::kind(missing ? ErrorKind::NotFound : ErrorKind::System,
                     std::string(lead) + winsys::errorText(code), code);
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error notRegular(const std::string& path) {
  return Error::kind(ErrorKind::NotRegular, path + " 不是普通文件");
}

std::wstring fullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (m == 0 || m >= n) return path;
  full.resize(m);
  return full;
}

Status readAll(HANDLE h, const std::string& path, std::string& data, size_t limit = SIZE_MAX) {
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
      return fileError("read " + path + ": ", GetLastError());
    if (n == 0) return {};
    if (n > limit - data.size()) return Error(fmt::format("{} 太大（超过 {} 字节）", path, limit));
    data.append(buf, n);
  }
}

}  // namespace

namespace winsys {

Result<std::wstring> expectedFinalPath(const std::string& path) {
  const std::wstring full = fullPath(toWide(path));
  const size_t slash = full.find_last_of(L'\\');
  if (slash == std::wstring::npos) return sysError(path + "：", ERROR_BAD_PATHNAME);
  std::wstring parent = full.substr(0, slash);
  if (parent.size() == 2 && parent[1] == L':') parent += L'\\';
  Handle dir(CreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return lastError(path + "：");
  auto at = finalPath(dir.get());
  if (!at) return at.error();
  if (at->empty() || at->back() != L'\\') *at += L'\\';
  return *at + full.substr(slash + 1);
}

Result<std::vector<DirEntry>> listDir(HANDLE dir) {
  std::vector<DirEntry> entries;
  std::vector<unsigned long long> buf(8192);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, cls, buf.data(),
                                      static_cast<DWORD>(buf.size() * sizeof buf[0]))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
      return lastError("GetFileInformationByHandleEx：");
    }
    cls = FileIdBothDirectoryInfo;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.push_back({fromWide(name), e->FileAttributes});
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
}

Status regularFileAt(HANDLE h, const std::string& path) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return lastError(path + "：");
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      standard.Directory || standard.NumberOfLinks != 1)
    return notRegular(path);
  // A file system may report a link as a plain file and open its target:
  // the handle must be the entry in the directory that path names.
  auto want = expectedFinalPath(path);
  if (!want) return want.error();
  auto got = finalPath(h);
  if (!got) return got.error();
  if (got->size() != want->size() || !pathWithin(*got, *want)) return notRegular(path);
  return {};
}

}  // namespace winsys

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  Handle h(CreateFileW(
      toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fileError("open " + path + ": ", GetLastError());
  if (Status st = winsys::regularFileAt(h.get(), path); !st) return st.error();
  std::string data;
  if (Status st = readAll(h.get(), path, data, limit); !st) return st.error();
  return data;
}

namespace {

// Marks the open entry for deletion; it goes when the handle closes.
Status deleteByHandle(HANDLE h, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return lastError("SetFileInformationByHandle：");
  return {};
}

constexpr int kSharingRetries = 40;
constexpr DWORD kSharingPauseMs = 50;

// tree is where the removal may reach: the final path of the entry that was
// asked for, or of a directory it lies below.
Status removeEntry(const std::string& path, DWORD listed, const std::wstring& tree) {
  const std::wstring wide = toWide(path);
  // No FILE_SHARE_DELETE: nobody renames or replaces the entry while it is
  // held, so what is checked below is what gets deleted.
  auto open = [&] {
    return Handle(CreateFileW(
        wide.c_str(),
        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  Handle h = open();
  // A process that has just ended (its console host, a scanner) can hold an
  // entry for a moment after it is gone: a sharing violation is tried again
  // for a short while before it counts.
  for (int i = 0; !h && GetLastError() == ERROR_SHARING_VIOLATION && i < kSharingRetries; ++i) {
    Sleep(kSharingPauseMs);
    h = open();
  }
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return sysError(fmt::format("删 {}：", path), err);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return lastError(fmt::format("删 {}：", path));
  const bool linkNow = tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if ((listed & FILE_ATTRIBUTE_REPARSE_POINT) && !linkNow)
    // The open went through the link to its target (Wine does that).
    return Error(fmt::format("{} 是链接，删不了它本身", path));
  // Whatever the file system reported, the handle must be an entry of the
  // tree: a link to a file that passes for a plain one opens its target.
  auto at = finalPath(h.get());
  if (!at) return at.error().wrap(fmt::format("删 {}：", path));
  if (!pathWithin(*at, tree)) return Error(fmt::format("{} 是链接，删不了它本身", path));
  Status first;
  if (!linkNow && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    auto entries = listDir(h.get());
    if (!entries) return entries.error().wrap(fmt::format("删 {}：", path));
    for (const DirEntry& e : *entries) {
      Status st = removeEntry(path + "\\" + e.name, e.attributes, tree);
      if (!st && first) first = st;
    }
  }
  if (Status st = deleteByHandle(h.get(), tag.FileAttributes); !st && first)
    first = st.error().wrap(fmt::format("删 {}：", path));
  return first;
}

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

Status createFileSynced(const std::string& path, std::string_view data) {
  // CREATE_NEW fails on any entry of that name, a link included, and never
  // follows one.
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return Error::kind(ErrorKind::Exists, "create " + path + ": " + winsys::errorText(code),
                         code);
    return fileError("create " + path + ": ", code);
  }
  // What this call created goes with its handle when the write fails.
  auto failed = [&](DWORD code) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                     sizeof disposition);
    return fileError("write " + path + ": ", code);
  };
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(h.get(), data.data(), chunk, &n, nullptr) || n == 0)
      return failed(GetLastError());
    data.remove_prefix(n);
  }
  if (!FlushFileBuffers(h.get())) return failed(GetLastError());
  return {};
}

uint32_t currentProcessId() { return GetCurrentProcessId(); }

Status removeFile(const std::string& path) {
  if (!DeleteFileW(toWide(path).c_str()) && !missing(GetLastError()))
    return fileError("remove " + path + ": ", GetLastError());
  return {};
}

// A link, junction or other reparse point is removed as the entry itself and
// its target is never touched; every entry is opened without following links
// and checked on its handle before it is deleted, so one swapped for a link
// meanwhile is not followed either. An entry that cannot be opened as itself
// is left and reported ("%s 是链接，删不了它本身"). Goes on past failures and
// returns the first.
Status removeAll(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (missing(err)) return {};
    return sysError("GetFileAttributesEx：", err).wrap("删 " + path + "：");
  }
  auto tree = expectedFinalPath(path);
  if (!tree) return tree.error().wrap("删 " + path + "：");
  return removeEntry(path, data.dwFileAttributes, *tree);
}

Status restrictToOwner(const std::string&) { return {}; }

Result<std::string> readFile(const std::string& path) {
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fileError("open " + path + ": ", GetLastError());
  std::string data;
  if (Status st = readAll(h.get(), path, data); !st) return st.error();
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

Status writeFileSynced(const std::string& path, std::string_view data) {
  return writeWhole(path, data, true);
}

Result<PathInfo> statPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data))
    return fileError("stat " + path + ": ", GetLastError());
  PathInfo info;
  info.directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  info.link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  info.size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return info;
}

char pathSeparator() { return '\\'; }

bool pathExists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status renameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fileError("rename " + from + ": ", GetLastError());
  return {};
}

Result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return fileError("rename " + from + ": ", code);
}

}  // namespace kh
