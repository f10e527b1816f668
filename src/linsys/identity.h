// Who this process is: its user and groups as the kernel holds them, with
// the names the system's databases give them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kh::linsys {

struct GroupName {
  uint32_t gid = 0;
  std::string name;  // empty when the database has no such group

  bool operator==(const GroupName&) const = default;
};

struct Identity {
  uint32_t uid = 0;   // the real uid
  uint32_t euid = 0;  // the effective one: 0 has root's rights
  uint32_t gid = 0;   // the real primary group
  std::string user;   // empty when the database has no such user
  std::string home;   // the user's home in the database; empty when unknown
  // The primary group first, then the supplementary groups in ascending
  // order, each once: those this process has now, which a group the user
  // joined since logging in is not among.
  std::vector<GroupName> groups;
};

// Never fails: what the databases cannot tell is left empty.
Identity CurrentIdentity();

}  // namespace kh::linsys
