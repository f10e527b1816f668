// Whole-file reads and writes that readers never see half-done. Paths are
// UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh {

// The whole file. A missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path);

// Creates the directory and its missing parents.
Status makeDirs(const std::string& path);

// Writes data to path + ".tmp" and renames it over path in one step, so a
// reader sees the old or the new content, never a mix.
Status writeFileAtomic(const std::string& path, std::string_view data);

// Deletes a file. A missing file is an error of kind NotFound.
Status removeFile(const std::string& path);

// Whether anything exists at path; a failure to look counts as nothing.
bool pathExists(const std::string& path);

// Joins a directory and a name with the platform's separator.
std::string joinPath(const std::string& dir, std::string_view name);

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

// The directory part of a path ("" when it has none); both separators count.
std::string parentDir(const std::string& path);

}  // namespace kh
