// Who holds a TUN device: a TUN that is not persistent lives exactly as long
// as some process keeps one of its descriptors open.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kh::linsys {

// The real uids of the processes with a descriptor of the TUN named name
// (the "iff:" line of the descriptor's fdinfo), one per process, in /proc's
// order. A process that ends meanwhile, or whose descriptors this process
// may not read, is left out; only /proc itself failing is an error.
Result<std::vector<uint32_t>> TunHolderUids(std::string_view name);

}  // namespace kh::linsys
