// Who belongs to a group, as the group database lists it and as this
// process holds it. The two differ for a user added to a group while
// logged in: the database names it at once, but a session keeps the groups
// it was given at login until the user logs in again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "linsys/users.h"

namespace kh::linsys {

struct GroupEntry {
  uint32_t gid = 0;
  std::vector<std::string> members;  // the database's member list (not who has it as primary)
};

// The group of that name; nullopt when there is none.
Result<std::optional<GroupEntry>> LookupGroupEntry(const std::string& name);
// The user of that uid; nullopt when there is none.
Result<std::optional<UserEntry>> LookupUserById(uint32_t uid);
// This process's supplementary groups (getgroups), as the kernel holds them.
Result<std::vector<uint32_t>> ProcessGroups();

}  // namespace kh::linsys
