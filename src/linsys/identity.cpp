#include "linsys/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kh::linsys {
namespace {

constexpr size_t kMaxBuf = size_t{4} << 20;

// call(id, &entry, buf, size, &found) with a buffer that grows as the entry
// needs; take reads the entry while its strings live. False when there is
// none or it cannot be read.
template <class Entry, class Call, class Take>
bool lookupId(uint32_t id, Call call, Take take) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry e{};
    Entry* found = nullptr;
    const int rc = call(id, &e, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < kMaxBuf) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    take(*found);
    return true;
  }
}

std::string groupName(uint32_t gid) {
  std::string name;
  lookupId<::group>(gid, ::getgrgid_r, [&](const ::group& g) { name = g.gr_name; });
  return name;
}

}  // namespace

Identity CurrentIdentity() {
  Identity id;
  id.uid = ::getuid();
  id.euid = ::geteuid();
  id.gid = ::getgid();
  lookupId<::passwd>(id.uid, ::getpwuid_r, [&](const ::passwd& pw) {
    id.user = pw.pw_name;
    id.home = pw.pw_dir;
  });
  std::vector<gid_t> extra;
  for (;;) {
    const int n = ::getgroups(0, nullptr);
    if (n < 0) break;
    extra.resize(static_cast<size_t>(n));
    const int got = ::getgroups(n, extra.data());
    if (got >= 0) {
      extra.resize(static_cast<size_t>(got));
      break;
    }
    // The list grew between the two calls.
    if (errno != EINVAL) {
      extra.clear();
      break;
    }
  }
  std::sort(extra.begin(), extra.end());
  extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
  id.groups.push_back({id.gid, groupName(id.gid)});
  for (const gid_t g : extra)
    if (g != id.gid) id.groups.push_back({g, groupName(g)});
  return id;
}

}  // namespace kh::linsys
