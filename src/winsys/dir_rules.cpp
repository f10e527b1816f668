#include "winsys/dir_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/winpath.h"
#include "winsys/peer.h"
#include "winsys/secure.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// A few well-known names; looking names up may ask a domain controller.
std::string who(const std::string& sid) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"S-1-1-0", "Everyone"},
      {"S-1-5-11", "Authenticated Users"},
      {"S-1-5-32-545", "Users"},
      {"S-1-5-4", "INTERACTIVE"},
  };
  for (const auto& [s, name] : kNames)
    if (s == sid) return std::string(name);
  return sid;
}

Error untrustedOwner(const std::string& path, const Holder& h) {
  return Error(
      fmt::format("{} 的所有者是 {}，不是 SYSTEM、管理员或 TrustedInstaller", path, who(h.sid)));
}

bool exists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool Trusted::has(std::string_view sid) const {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

Trusted TrustedForRules() {
  Trusted t{{std::string(kSidLocalSystem), std::string(kSidAdministrators),
             std::string(kSidTrustedInstaller)}};
  Handle token;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()) &&
      tokenHasEnabledGroup(token.get(), kSidAdministrators))
    if (auto self = selfSids())
      for (auto& s : *self) t.sids.push_back(std::move(s));
  return t;
}

Status CheckAdminOnlyDir(const std::string& dir, const Trusted& trusted,
                         const DescriptorReader& read) {
  auto entry = lstatEntry(dir);
  if (!entry) return entry.error().wrap(fmt::format("看不了 {}：", dir));
  if (!*entry) return Error(fmt::format("{} 不在", dir));
  if (isReparse(dir, **entry)) return Error(fmt::format("{} 是链接，不是目录", dir));
  if (!(*entry)->directory()) return Error(fmt::format("{} 不是目录", dir));
  auto d = read(dir);
  // Not even its permissions may be read: it lets this account in nowhere,
  // and what it grants others only an administrator can see.
  if (!d && d.error().systemCode() == ERROR_ACCESS_DENIED) return {};
  if (!d) return d.error();
  auto h = otherHolder(d->owner, d->dacl, ~DWORD(SYNCHRONIZE), trusted.sids);
  if (!h) return {};
  if (h->owner) return untrustedOwner(dir, *h);
  return Error(fmt::format("{} 让 {} 能进（权限 0x{:x}），应该只有 SYSTEM 和管理员", dir,
                           who(h->sid), h->mask));
}

Status CheckProgramDir(const std::string& dir, const std::vector<std::string>& files,
                       const Trusted& trusted) {
  std::vector<std::string> present;
  for (const auto& f : files)
    if (exists(f)) present.push_back(f);
  auto found = FindUnsafePlace(cleanWinPath(dir), present, trusted.sids);
  if (!found) return found.error();
  if (!*found) return {};
  const UnsafePlace& at = **found;
  const Holder& h = at.holder;
  if (h.owner) return untrustedOwner(at.path, h);
  if (at.below.empty())
    return Error(fmt::format("{} 让 {} 能改（权限 0x{:x}）", at.path, who(h.sid), h.mask));
  if (h.mask & kAncestorChildRights)
    return Error(fmt::format("{} 让 {} 能删掉或挪走 {}", at.path, who(h.sid), at.below));
  return Error(
      fmt::format("{} 让 {} 能删掉、挪走或改权限（权限 0x{:x}）", at.path, who(h.sid), h.mask));
}

}  // namespace kh::winsys
