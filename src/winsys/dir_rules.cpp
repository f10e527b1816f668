#include "winsys/dir_rules.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <optional>

#include "base/winpath.h"
#include "winsys/peer.h"
#include "winsys/secure.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// What an owner or anyone granted them could do to a program or its way.
constexpr DWORD kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
constexpr DWORD kReplaceRights = DELETE | WRITE_DAC | WRITE_OWNER;

constexpr std::string_view kOwnerRights = "S-1-3-4";
constexpr std::string_view kCreatorOwner = "S-1-3-0";
constexpr std::string_view kCreatorGroup = "S-1-3-1";

Result<std::string> sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return lastError("ConvertSidToStringSid：");
  LocalMem owner(text);
  return fromWide(text);
}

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

struct Grant {
  std::string sid;
  DWORD mask = 0;
};

// The owner and what the DACL's allow entries give to whom on the entry
// itself; a missing DACL gives everything to everyone. Deny entries are
// not weighed, so a grant they would cancel still counts.
struct Security {
  std::string owner;
  std::vector<Grant> grants;
};

Result<Security> readSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysError(fmt::format("读不了 {} 的权限：", path), rc);
  LocalMem sdOwner(sd);
  Security s;
  if (!owner) return Error(fmt::format("{} 没有所有者", path));
  auto ownerText = sidString(owner);
  if (!ownerText) return ownerText.error();
  s.owner = *ownerText;
  if (!dacl) {
    s.grants.push_back({"S-1-1-0", GENERIC_ALL});
  } else {
    GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                        FILE_ALL_ACCESS};
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) return lastError("GetAce：");
      if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
      // Plain and callback allow entries keep the SID at the same place.
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE &&
          ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
        continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      auto sid = sidString(&allowed->SidStart);
      if (!sid) return sid.error();
      DWORD mask = allowed->Mask;
      MapGenericMask(&mask, &map);
      s.grants.push_back({*sid, mask});
    }
  }
  return s;
}

// The first grant of any of the rights to someone untrusted.
std::optional<Grant> untrustedGrant(const Security& s, const Trusted& trusted, DWORD rights) {
  for (const Grant& g : s.grants) {
    if (!(g.mask & rights)) continue;
    if (g.sid == kCreatorOwner || g.sid == kCreatorGroup) continue;  // placeholders only
    if (trusted.has(g.sid)) continue;
    if (g.sid == kOwnerRights && trusted.has(s.owner)) continue;
    return Grant{g.sid, g.mask & rights};
  }
  return std::nullopt;
}

Status trustedOwnerOf(const std::string& path, const Security& s, const Trusted& trusted) {
  if (trusted.has(s.owner)) return {};
  return Error(
      fmt::format("{} 的所有者是 {}，不是 SYSTEM、管理员或 TrustedInstaller", path, who(s.owner)));
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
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

Status CheckAdminOnlyDir(const std::string& dir, const Trusted& trusted) {
  auto entry = lstatEntry(dir);
  if (!entry) return entry.error().wrap(fmt::format("看不了 {}：", dir));
  if (!*entry) return Error(fmt::format("{} 不在", dir));
  if (isReparse(dir, **entry)) return Error(fmt::format("{} 是链接，不是目录", dir));
  if (!(*entry)->directory()) return Error(fmt::format("{} 不是目录", dir));
  auto s = readSecurity(dir);
  // Not even its permissions may be read: it lets this account in nowhere,
  // and what it grants others only an administrator can see.
  if (!s && s.error().systemCode() == ERROR_ACCESS_DENIED) return {};
  if (!s) return s.error();
  if (Status st = trustedOwnerOf(dir, *s, trusted); !st) return st;
  if (auto g = untrustedGrant(*s, trusted, ~DWORD(SYNCHRONIZE)))
    return Error(fmt::format("{} 让 {} 能进（权限 0x{:x}），应该只有 SYSTEM 和管理员", dir,
                             who(g->sid), g->mask));
  return {};
}

Status CheckProgramDir(const std::string& dir, const std::vector<std::string>& files,
                       const Trusted& trusted) {
  const std::string top = cleanWinPath(dir);
  std::vector<std::string> own{top};
  for (const auto& f : files)
    if (exists(f)) own.push_back(f);
  for (const auto& path : own) {
    auto s = readSecurity(path);
    if (!s) return s.error();
    if (Status st = trustedOwnerOf(path, *s, trusted); !st) return st;
    if (auto g = untrustedGrant(*s, trusted, kChangeRights))
      return Error(fmt::format("{} 让 {} 能改（权限 0x{:x}）", path, who(g->sid), g->mask));
  }
  // The way there: nobody else may remove, rename or re-permission a level,
  // whether through its own rights or through its parent's.
  const size_t volume = winVolumeLen(top);
  std::string below = top;
  for (std::string level = parentOf(top); level.size() >= volume && !level.empty();
       below = level, level = parentOf(level)) {
    const std::string path = level.size() == volume ? level + "\\" : level;
    auto s = readSecurity(path);
    if (!s) return s.error();
    if (Status st = trustedOwnerOf(path, *s, trusted); !st) return st;
    if (auto g = untrustedGrant(*s, trusted, FILE_DELETE_CHILD))
      return Error(fmt::format("{} 让 {} 能删掉或挪走 {}", path, who(g->sid), below));
    if (level.size() > volume)
      if (auto g = untrustedGrant(*s, trusted, kReplaceRights))
        return Error(fmt::format("{} 让 {} 能删掉、挪走或改权限（权限 0x{:x}）", path, who(g->sid),
                                 g->mask));
    if (level.size() == volume) break;
  }
  return {};
}

}  // namespace kh::winsys
