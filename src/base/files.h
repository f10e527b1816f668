// Whole-file reads and writes that readers never see half-done. Paths are
// UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh {

// The whole file. A missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path);

// The most readRegularFile reads unless its caller says less: more than any
// file the service keeps.
inline constexpr size_t kRegularFileLimit = size_t{16} << 20;

// The whole file, only when path names a regular file: no link or other
// reparse point, no directory, one name only, and (Windows) reached where
// path says. Anything else is an error of kind NotRegular
// ("%s 不是普通文件"); a missing file is NotFound. The entry is opened
// without following a link and (POSIX) without waiting, so a FIFO in its
// place is refused at once, and the check is made on what was opened. A
// file longer than limit is not read whole ("%s 太大（超过 %d 字节）").
Result<std::string> readRegularFile(const std::string& path, size_t limit = kRegularFileLimit);

// Creates the directory and its missing parents. POSIX: each level is
// opened from its parent's descriptor without following a link, and a
// missing one is made there (mode 0777 less the umask), so a link or
// anything but a directory at any level of path fails the call
// ("%s 是链接", "%s 不是目录") and nothing is made beyond it.
Status makeDirs(const std::string& path);

// Writes data to a temporary file beside path and renames it over path in
// one step, so a reader sees the old or the new content, never a mix. The
// temporary's name is this process's own (path + ".tmp-<pid>-<n>"), and it
// is created new: a file or link already there is never opened, written or
// renamed, the next name is taken instead. On any failure the temporary is
// removed and path is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view data);

// Creates path, which must not exist in any form (a dangling link counts:
// an error of kind Exists), and writes data flushed to the disk. What it
// created is removed again when the write fails. POSIX: mode 0600.
Status createFileSynced(const std::string& path, std::string_view data);

// The steps of writeFileAtomic, for a test that names the temporary or
// makes its write fail: attempt n (from 0) creates name(n), for at most
// kAtomicWriteTries names while create answers Exists.
inline constexpr unsigned kAtomicWriteTries = 64;
struct AtomicWriteSteps {
  std::function<std::string(unsigned attempt)> name;
  std::function<Status(const std::string& path, std::string_view data)> create = createFileSynced;
};
Status writeFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteSteps& steps);

// The process's own id, for names no other process uses at the same time.
uint32_t currentProcessId();

// Replaces path with a file holding data (no sync). POSIX: the file is new,
// of mode 0600, written as a temporary and renamed over path as
// writeFileAtomic does, so whatever lay at path (a link, a FIFO, a second
// name of another file) is replaced, never opened or written through.
// Windows: creates or truncates path.
Status writeFile(const std::string& path, std::string_view data);

// The same, flushed to the disk before it returns.
Status writeFileSynced(const std::string& path, std::string_view data);

// Removes path and, for a directory, everything under it; links inside are
// removed, never followed. A missing path is not an error. POSIX: the walk
// goes by directory descriptors, so a directory swapped for a link while
// it runs does not lead it out of the tree.
Status removeAll(const std::string& path);

// Makes path a directory only its owner may use, where the system has such
// modes (POSIX: 0700); Windows leaves access to the inherited ACL. POSIX:
// path is reached as makeDirs reaches it, and the mode is set on the
// directory that was opened, so a link at any level fails the call and
// whatever it leads to keeps its mode.
Status restrictToOwner(const std::string& path);

// Deletes a file; one that is already gone is not an error.
Status removeFile(const std::string& path);

// What is at path, without opening it or following a link there: a link is
// reported as itself, never as what it leads to. A missing path is an
// error of kind NotFound.
struct PathInfo {
  bool directory = false;
  bool link = false;  // a symbolic link (Windows: any reparse point)
  uint64_t size = 0;  // of a file
};
Result<PathInfo> statPath(const std::string& path);

// Whether anything exists at path; a failure to look counts as nothing.
bool pathExists(const std::string& path);

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char pathSeparator();

// Joins a directory and a name with the platform's separator.
std::string joinPath(const std::string& dir, std::string_view name);

// A relative path written with '/' between its names, in the platform's
// form: every '/' becomes pathSeparator().
std::string localPath(std::string_view rel);

// ---- Pid files: one decimal pid and a line end ----

// Best effort: a pid file that cannot be written only costs the clean-up
// after a crash.
void writePidFile(const std::string& path, int pid);
void removePidFile(const std::string& path);
// Removes the file only when it still names pid (a newer run may have
// written its own since).
void removePidFileIf(const std::string& path, int pid);
// The pid the file names: nullopt when it cannot be read, 0 when it is not
// a decimal number of at most 10 digits that fits a 32-bit int.
std::optional<int> readPidFile(const std::string& path);

// Moves from over to, replacing an existing file, in one step.
Status renameReplace(const std::string& from, const std::string& to);

// Moves from to a name nothing holds yet, in one step: false, changing
// nothing, when anything (a file, a folder, a link) is already at to.
Result<bool> renameNoReplace(const std::string& from, const std::string& to);

// The directory part of a path ("" when it has none); both separators count.
std::string parentDir(const std::string& path);

}  // namespace kh
