#include "linsys/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kh::linsys {
namespace {

// An entry's strings (a group's member list among them) live in the
// caller's buffer: a large entry needs more room.
constexpr size_t kMaxBuf = size_t{4} << 20;

// call(&entry, buf, size, &found) with a buffer that grows as the entry
// needs; take turns the entry into the answer while its strings are alive.
template <class Entry, class Out, class Call, class Take>
Result<std::optional<Out>> lookup(const std::string& what, Call call, Take take) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry e{};
    Entry* found = nullptr;
    const int rc = call(&e, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < kMaxBuf) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Not found is success with no entry; some NSS modules say ENOENT or
    // ESRCH for the same.
    if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      if (found == nullptr) return std::optional<Out>();
      return std::optional<Out>(take(*found));
    }
    return Error::posix(rc, what + "：" + errnoText(rc));
  }
}

bool badName(const std::string& name) {
  return name.empty() || name.find('\0') != std::string::npos;
}

UserEntry userOf(const ::passwd& pw) { return {pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir}; }

GroupEntry groupOf(const ::group& gr) {
  GroupEntry g{gr.gr_gid, gr.gr_name, {}};
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

}  // namespace

Result<std::optional<UserEntry>> LookupUser(const std::string& name) {
  if (badName(name)) return std::optional<UserEntry>();
  return lookup<::passwd, UserEntry>(
      "getpwnam_r " + name,
      [&](::passwd* e, char* buf, size_t n, ::passwd** found) {
        return ::getpwnam_r(name.c_str(), e, buf, n, found);
      },
      userOf);
}

Result<std::optional<UserEntry>> LookupUserById(uint32_t uid) {
  return lookup<::passwd, UserEntry>(
      "getpwuid_r " + std::to_string(uid),
      [uid](::passwd* e, char* buf, size_t n, ::passwd** found) {
        return ::getpwuid_r(uid, e, buf, n, found);
      },
      userOf);
}

Result<std::optional<GroupEntry>> LookupGroupEntry(const std::string& name) {
  if (badName(name)) return std::optional<GroupEntry>();
  return lookup<::group, GroupEntry>(
      "getgrnam_r " + name,
      [&](::group* e, char* buf, size_t n, ::group** found) {
        return ::getgrnam_r(name.c_str(), e, buf, n, found);
      },
      groupOf);
}

Result<std::optional<GroupEntry>> LookupGroupById(uint32_t gid) {
  return lookup<::group, GroupEntry>(
      "getgrgid_r " + std::to_string(gid),
      [gid](::group* e, char* buf, size_t n, ::group** found) {
        return ::getgrgid_r(gid, e, buf, n, found);
      },
      groupOf);
}

Result<std::optional<uint32_t>> LookupGroup(const std::string& name) {
  Result<std::optional<GroupEntry>> g = LookupGroupEntry(name);
  if (!g) return g.error();
  if (!*g) return std::optional<uint32_t>();
  return std::optional<uint32_t>((*g)->gid);
}

Result<std::vector<uint32_t>> ProcessGroups() {
  for (;;) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) return Error::posix(errno, "getgroups：" + errnoText(errno));
    std::vector<gid_t> gids(static_cast<size_t>(n));
    const int got = ::getgroups(n, gids.data());
    // A group added between the two calls: ask again.
    if (got < 0 && errno == EINVAL) continue;
    if (got < 0) return Error::posix(errno, "getgroups：" + errnoText(errno));
    return std::vector<uint32_t>(gids.begin(), gids.begin() + got);
  }
}

}  // namespace kh::linsys
