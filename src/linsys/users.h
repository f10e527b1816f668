// The system's user and group databases (NSS: /etc/passwd, /etc/group and
// whatever else nsswitch.conf names), and the groups this process holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kh::linsys {

struct UserEntry {
  uint32_t uid = 0;
  uint32_t gid = 0;  // the primary group
  std::string name;
  std::string home;
};

struct GroupEntry {
  uint32_t gid = 0;
  std::string name;
  std::vector<std::string> members;  // the database's member list (not who has it as primary)
};

// The user of that name; nullopt when there is none. A name with a NUL is
// none (the C call would stop at it and find another).
Result<std::optional<UserEntry>> LookupUser(const std::string& name);
Result<std::optional<UserEntry>> LookupUserById(uint32_t uid);
// The group of that name's id; nullopt when there is none.
Result<std::optional<uint32_t>> LookupGroup(const std::string& name);
Result<std::optional<GroupEntry>> LookupGroupEntry(const std::string& name);
Result<std::optional<GroupEntry>> LookupGroupById(uint32_t gid);

// This process's supplementary groups (getgroups), as the kernel holds them:
// a group the user joined since logging in is not among them.
Result<std::vector<uint32_t>> ProcessGroups();

}  // namespace kh::linsys
