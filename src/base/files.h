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

// Moves from over to, replacing an existing file, in one step.
Status renameReplace(const std::string& from, const std::string& to);

// The directory part of a path ("" when it has none); both separators count.
std::string parentDir(const std::string& path);

}  // namespace kh
