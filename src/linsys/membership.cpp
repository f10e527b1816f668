#include "linsys/membership.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace kh::linsys {
namespace {

// An entry's strings live in the caller's buffer: a large group needs more
// room.
constexpr size_t kMaxBuf = size_t{4} << 20;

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
    // Some NSS modules say ENOENT or ESRCH for "no such entry".
    if (rc == 0 || rc == ENOENT || rc == ESRCH) {
      if (found == nullptr) return std::optional<Out>();
      return std::optional<Out>(take(*found));
    }
    return Error::posix(rc, what + "：" + errnoText(rc));
  }
}

}  // namespace

Result<std::optional<GroupEntry>> LookupGroupEntry(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::optional<GroupEntry>();
  return lookup<::group, GroupEntry>(
      "getgrnam_r " + name,
      [&](::group* e, char* buf, size_t n, ::group** found) {
        return ::getgrnam_r(name.c_str(), e, buf, n, found);
      },
      [](const ::group& gr) {
        GroupEntry g{gr.gr_gid, {}};
        for (char** m = gr.gr_mem; m && *m; ++m) g.members.emplace_back(*m);
        return g;
      });
}

Result<std::optional<UserEntry>> LookupUserById(uint32_t uid) {
  return lookup<::passwd, UserEntry>(
      "getpwuid_r " + std::to_string(uid),
      [uid](::passwd* e, char* buf, size_t n, ::passwd** found) {
        return ::getpwuid_r(uid, e, buf, n, found);
      },
      [](const ::passwd& pw) {
        return UserEntry{pw.pw_uid, pw.pw_gid, pw.pw_name};
      });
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
