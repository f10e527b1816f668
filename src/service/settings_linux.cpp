#include "linsys/users.h"
#include "service/settings.h"

namespace kh {

std::optional<int64_t> systemGroupId(const std::string& name) {
  // A database that cannot be read names no group: nothing is admitted by it.
  Result<std::optional<uint32_t>> gid = linsys::LookupGroup(name);
  if (!gid || !*gid) return std::nullopt;
  return static_cast<int64_t>(**gid);
}

}  // namespace kh
