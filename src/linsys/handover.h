// Handing a directory tree that this process wrote to another user, by
// descriptors: nothing on the way is reached through a link, so a link
// planted anywhere never leads a chown or chmod of ours out of the tree.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace kh::linsys {

// Makes the directory dir and everything in it uid:gid's, directories 0700
// and regular files 0600, and lets anyone pass through dir's parent to it
// (0711; never / itself) while the parent keeps its owner and no one else may list or write
// it. dir is absolute; its levels are opened from "/" one by one without
// following a link, and each entry below from its directory's descriptor,
// checked and changed on the descriptor opened: a link at any level fails
// the call ("%s 是链接"). The tree is expected to be this process's own and
// new: anything else in it (an entry of another owner, a FIFO or device, a
// file with a second name) fails the call where it is met. Each directory
// is handed over after what it holds, so that no entry of ours is changed
// inside a directory the user could already write.
Status HandOverDir(const std::string& dir, uint32_t uid, uint32_t gid);

}  // namespace kh::linsys
