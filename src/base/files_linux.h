// What the Linux half of files offers the Linux layer beyond files.h: a
// directory held by its descriptor, for work done relative to it.
#pragma once

#include <string>

#include "base/result.h"

namespace kh {

// Opens the directory path as makeDirs reaches it (each level from its
// parent's descriptor without following a link, so a link or anything but
// a directory at any level fails the call: lead + "%s 是链接", lead + "%s
// 不是目录"), the last level with flags (O_PATH, or O_RDONLY to read or
// change it); nothing is made. The descriptor (close-on-exec) is the
// caller's to close.
Result<int> openDirNoFollow(const std::string& path, int flags, const std::string& lead);

}  // namespace kh
