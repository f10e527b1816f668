// The system's user and group databases (NSS: /etc/passwd, /etc/group and
// whatever else nsswitch.conf names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace kh::linsys {

struct UserEntry {
  uint32_t uid = 0;
  uint32_t gid = 0;  // the primary group
  std::string name;
};

// The user of that name; nullopt when there is none. A name with a NUL is
// none (the C call would stop at it and find another).
Result<std::optional<UserEntry>> LookupUser(const std::string& name);
// The group of that name's id; nullopt when there is none.
Result<std::optional<uint32_t>> LookupGroup(const std::string& name);

}  // namespace kh::linsys
