#include "linsys/users.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace kh::linsys {
namespace {

// An entry's strings (a group's member list among them) live in the
// caller's buffer: a large entry needs more room.
constexpr size_t kMaxBuf = size_t{4} << 20;

// take turns the entry into the answer while its strings are alive.
template <class Entry, class Out, class Call, class Take>
Result<std::optional<Out>> lookup(const std::string& name, const char* what, Call call, Take take) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::optional<Out>();
  std::vector<char> buf(4096);
  for (;;) {
    Entry e{};
    Entry* found = nullptr;
    const int rc = call(name.c_str(), &e, buf.data(), buf.size(), &found);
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
    return Error::posix(rc, std::string(what) + " " + name + "：" + errnoText(rc));
  }
}

}  // namespace

Result<std::optional<UserEntry>> LookupUser(const std::string& name) {
  return lookup<::passwd, UserEntry>(name, "getpwnam_r", ::getpwnam_r, [](const ::passwd& pw) {
    return UserEntry{pw.pw_uid, pw.pw_gid, pw.pw_name};
  });
}

Result<std::optional<uint32_t>> LookupGroup(const std::string& name) {
  return lookup<::group, uint32_t>(name, "getgrnam_r", ::getgrnam_r,
                                   [](const ::group& gr) { return uint32_t{gr.gr_gid}; });
}

}  // namespace kh::linsys
