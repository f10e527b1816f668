// Whole-file reads and writes that readers never see half-done. Paths are
// UTF-8.
#pragma once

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

// Creates or truncates path and writes data (no temporary, no sync).
Status writeFile(const std::string& path, std::string_view data);

// Removes a file; one that is already gone is not an error.
Status removeFile(const std::string& path);

// Removes path and, for a directory, everything under it; links inside are
// removed, never followed. A missing path is not an error.
Status removeAll(const std::string& path);

// Makes path a directory only its owner may use, where the system has such
// modes (POSIX: 0700); Windows leaves access to the inherited ACL.
Status restrictToOwner(const std::string& path);

// The directory part of a path ("" when it has none); both separators count.
std::string parentDir(const std::string& path);

}  // namespace kh
