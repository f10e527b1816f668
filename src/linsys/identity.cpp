#include "linsys/identity.h"

#include <unistd.h>

#include <algorithm>

#include "linsys/users.h"

namespace kh::linsys {
namespace {

std::string groupName(uint32_t gid) {
  Result<std::optional<GroupEntry>> g = LookupGroupById(gid);
  return g && *g ? (*g)->name : std::string();
}

}  // namespace

Identity CurrentIdentity() {
  Identity id;
  id.uid = ::getuid();
  id.euid = ::geteuid();
  id.gid = ::getgid();
  if (Result<std::optional<UserEntry>> u = LookupUserById(id.uid); u && *u) {
    id.user = (*u)->name;
    id.home = (*u)->home;
  }
  std::vector<uint32_t> extra = ProcessGroups().value_or(std::vector<uint32_t>{});
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  id.groups.push_back({id.gid, groupName(id.gid)});
  for (const uint32_t g : extra)
    if (g != id.gid) id.groups.push_back({g, groupName(g)});
  return id;
}

}  // namespace kh::linsys
