#include <grp.h>

#include <cerrno>
#include <vector>

#include "service/settings.h"

namespace kh {

std::optional<int64_t> systemGroupId(const std::string& name) {
  // The C call would stop at a NUL and find another group.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  // The entry's strings, its member list among them, live in buf: a large
  // group needs more room.
  constexpr size_t kMaxBuf = size_t{4} << 20;
  std::vector<char> buf(4096);
  for (;;) {
    ::group gr{};
    ::group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buf.size() < kMaxBuf) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return static_cast<int64_t>(found->gr_gid);
  }
}

}  // namespace kh
