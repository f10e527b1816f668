#include "winsys/secure.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <chrono>

#include "base/winpath.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

Result<std::string> sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return lastError("");
  LocalMem owner(text);
  return fromWide(text);
}

Result<std::string> tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  if (size == 0) return lastError("GetTokenInformation：");
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, cls, buf.data(), size, &size))
    return lastError("GetTokenInformation：");
  PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                              : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
  return sidString(sid);
}

Result<LocalMem> descriptorFrom(std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return lastError("");
  return LocalMem(sd);
}

Result<std::string> ownerSid(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysError("", rc);
  LocalMem sdOwner(sd);
  return sidString(owner);
}

bool isBuiltinTrusted(std::string_view sid) {
  return sid == kSidLocalSystem || sid == kSidAdministrators || sid == kSidTrustedInstaller;
}

// Hands a directory that only our own account owns to Administrators, so
// the service (LocalSystem, another account) trusts it as well. Best effort:
// Wine keeps no owners, and the service's own check stays the safe fallback.
void giveToAdministrators(const std::string& path) {
  PSID ba = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-32-544", &ba)) return;
  LocalMem baOwner(ba);
  std::wstring wide = toWide(path);
  (void)SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, ba, nullptr,
                              nullptr, nullptr);
}

}  // namespace

Result<std::vector<std::string>> selfSids() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive())) return lastError("");
  auto user = tokenSid(token.get(), TokenUser);
  if (!user) return user.error();
  auto owner = tokenSid(token.get(), TokenOwner);
  if (!owner) return owner.error();
  return std::vector<std::string>{*user, *owner};
}

bool trustedOwner(std::string_view sid, const std::vector<std::string>& self) {
  if (isBuiltinTrusted(sid)) return true;
  for (const auto& s : self)
    if (sid == s) return true;
  return false;
}

Result<bool> ownedByAdmins(const std::string& path) {
  auto owner = ownerSid(path);
  if (!owner) return owner.error();
  if (isBuiltinTrusted(*owner)) return true;
  auto self = selfSids();
  if (!self) return self.error();
  return trustedOwner(*owner, *self);
}

Status mkdirSDDL(const std::string& path, std::string_view sddl) {
  auto sd = descriptorFrom(sddl);
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  if (!CreateDirectoryW(toWide(path).c_str(), &sa)) return lastError(fmt::format("建 {}：", path));
  return {};
}

Status SetDirSDDL(const std::string& path, std::string_view sddl) {
  auto sd = descriptorFrom(sddl);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted))
    return lastError("GetSecurityDescriptorDacl：");
  if (!present) return sysError("没有 DACL：", ERROR_OBJECT_NOT_FOUND);
  std::wstring wide = toWide(path);
  const DWORD rc = SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysError("SetNamedSecurityInfo：", rc);
  return {};
}

Result<std::optional<EntryInfo>> lstatEntry(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::optional<EntryInfo>();
    return sysError("", err);
  }
  return std::optional<EntryInfo>(EntryInfo{data.dwFileAttributes});
}

bool isReparse(const std::string& path, const EntryInfo& info) {
  if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  const DWORD attrs = GetFileAttributesW(toWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

Status removeLinkOrFile(const std::string& path) {
  const std::wstring wide = toWide(path);
  if (RemoveDirectoryW(wide.c_str())) return {};
  if (!DeleteFileW(wide.c_str())) return lastError("");
  return {};
}

Status secureOne(const std::string& path, const SecureSeams& seams) {
  auto info = lstatEntry(path);
  if (!info) return info.error();
  if (*info) {
    const EntryInfo& entry = **info;
    if (isReparse(path, entry) || !entry.directory()) {
      const Status removed =
          seams.removeLinkOrFile ? seams.removeLinkOrFile(path) : removeLinkOrFile(path);
      if (!removed) return removed.error().wrap(fmt::format("删不掉可疑的 {}：", path));
    } else {
      bool trusted = false, ownOnly = false;
      if (seams.ownedByAdmins) {
        auto owned = seams.ownedByAdmins(path);
        if (!owned) return owned.error();
        trusted = *owned;
      } else {
        auto owner = ownerSid(path);
        if (!owner) return owner.error();
        trusted = isBuiltinTrusted(*owner);
        if (!trusted) {
          auto self = selfSids();
          if (!self) return self.error();
          trusted = ownOnly = trustedOwner(*owner, *self);
        }
      }
      if (trusted) {
        if (ownOnly) giveToAdministrators(path);
        return SetDirSDDL(path, kAdminOnlySDDL);
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      const std::string aside = fmt::format("{}.untrusted-{}", path, ns);
      if (!MoveFileExW(toWide(path).c_str(), toWide(aside).c_str(), 0))
        return lastError("").wrap(fmt::format("{} 不是管理员建的，挪不开：", path));
    }
  }
  return mkdirSDDL(path, kAdminOnlyCreateSDDL);
}

Status SecureAdminDir(std::string_view dir, std::string_view root, const SecureSeams& seams) {
  auto levels = levelsBelow(dir, root);
  if (!levels) return levels.error();
  for (const auto& level : *levels)
    if (Status s = secureOne(level, seams); !s) return s;
  return {};
}

}  // namespace kh::winsys
