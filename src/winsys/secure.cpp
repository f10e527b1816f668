#include "winsys/secure.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

Result<std::string> sidString(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return lastError("ConvertSidToStringSid：");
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
    return lastError("ConvertStringSecurityDescriptorToSecurityDescriptor：");
  return LocalMem(sd);
}

// The DACL inside a descriptor made from SDDL; it lives as long as sd.
Result<PACL> daclOf(const LocalMem& sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted))
    return lastError("GetSecurityDescriptorDacl：");
  if (!present) return sysError("没有 DACL：", ERROR_OBJECT_NOT_FOUND);
  return dacl;
}

Result<std::string> ownerSid(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysError("GetNamedSecurityInfo：", rc);
  LocalMem sdOwner(sd);
  return sidString(owner);
}

bool isBuiltinTrusted(std::string_view sid) {
  return sid == kSidLocalSystem || sid == kSidAdministrators || sid == kSidTrustedInstaller;
}

}  // namespace

std::string asideName(const std::string& path) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("{}.untrusted-{}", path, ns);
}

Result<std::vector<std::string>> selfSids() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
    return lastError("OpenProcessToken：");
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
  auto dacl = daclOf(*sd);
  if (!dacl) return dacl.error();
  std::wstring wide = toWide(path);
  const DWORD rc = SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, *dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysError("SetNamedSecurityInfo：", rc);
  return {};
}

Result<std::optional<EntryInfo>> lstatEntry(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(toWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return std::optional<EntryInfo>();
    return sysError("GetFileAttributesEx：", err);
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
  // Bare: secureOne's "删不掉可疑的 %s：%w" says what failed.
  if (!DeleteFileW(wide.c_str())) return lastError("");
  return {};
}

namespace {

Error linkError(const std::string& path) {
  return Error(fmt::format("{} 是链接，删不了它本身", path));
}

// The administrators-only DACL and the Administrators SID, for entries of a
// tree that is taken over.
struct AdminOnly {
  LocalMem sd, ba;
  PACL dacl = nullptr;
};

Result<AdminOnly> adminOnly() {
  AdminOnly a;
  auto sd = descriptorFrom(kAdminOnlySDDL);
  if (!sd) return sd.error();
  a.sd = std::move(*sd);
  auto dacl = daclOf(a.sd);
  if (!dacl) return dacl.error();
  a.dacl = *dacl;
  PSID ba = nullptr;
  if (!ConvertStringSidToSidW(toWide(kSidAdministrators).c_str(), &ba))
    return lastError("ConvertStringSidToSid：");
  a.ba.reset(ba);
  return a;
}

// Removes the link at path as itself: a reparse point or one name of a file
// that has several. What the handle shows must still be such a link, where
// path says; otherwise it stays.
Status removeLinkAt(const std::string& path, const std::wstring& want) {
  Handle h(CreateFileW(toWide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError(fmt::format("删 {}：", path));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
    return lastError(fmt::format("删 {}：", path));
  auto at = finalPath(h.get());
  if (!at) return at.error();
  const bool link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                    (!standard.Directory && standard.NumberOfLinks > 1);
  if (!link || !pathWithin(*at, want) || at->size() != want.size()) return linkError(path);
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return lastError(fmt::format("删 {}：", path));
  return {};
}

// Gives the entry at path and everything below it to Administrators with
// the administrators-only DACL, through handles opened on the entries
// themselves. Links are removed as themselves; one whose handle reaches
// something else (a file system that opens a link's target) cannot be, and
// ends the walk with "%s 是链接，删不了它本身".
Status takeOverEntry(const std::string& path, DWORD listed, const AdminOnly& a) {
  // No access to a file's data, so a file held open by anyone (the log by
  // the running service) is reached all the same; a directory is listed.
  const DWORD list = (listed & FILE_ATTRIBUTE_DIRECTORY) ? FILE_LIST_DIRECTORY : 0;
  Handle h(CreateFileW(
      toWide(path).c_str(),
      READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | list | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return sysError(path + "：", err);
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
    return lastError(path + "：");
  auto want = expectedFinalPath(path);
  if (!want) return want.error();
  auto at = finalPath(h.get());
  if (!at) return at.error();
  const bool reparse = tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  if (((listed & FILE_ATTRIBUTE_REPARSE_POINT) && !reparse) || !pathWithin(*at, *want) ||
      at->size() != want->size())
    return linkError(path);
  if (reparse || (!standard.Directory && standard.NumberOfLinks > 1)) {
    h.reset();
    return removeLinkAt(path, *want);
  }
  const DWORD rc = SetSecurityInfo(
      h.get(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      a.ba.get(), nullptr, a.dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysError(path + "：", rc);
  if (!standard.Directory) return {};
  auto entries = listDir(h.get());
  if (!entries) return entries.error().wrap(path + "：");
  for (const DirEntry& e : *entries)
    if (Status st = takeOverEntry(path + "\\" + e.name, e.attributes, a); !st) return st;
  return {};
}

}  // namespace

Status takeOverTree(const std::string& path) {
  auto a = adminOnly();
  if (!a) return a.error();
  return takeOverEntry(path, FILE_ATTRIBUTE_DIRECTORY, *a);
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
          ownOnly = trustedOwner(*owner, *self);
        }
      }
      if (trusted) return SetDirSDDL(path, kAdminOnlySDDL);
      // Owned by this account, the owner every unelevated process of the
      // same administrator has: nothing in it is taken as it stands. Taken
      // over whole, or, when a link in it cannot be removed as itself,
      // moved aside like a stranger's.
      if (ownOnly && takeOverTree(path)) return {};
      if (!MoveFileExW(toWide(path).c_str(), toWide(asideName(path)).c_str(), 0))
        return lastError("MoveFileEx：").wrap(fmt::format("{} 不是管理员建的，挪不开：", path));
    }
  }
  return mkdirSDDL(path, kAdminOnlyCreateSDDL);
}

Result<Descriptor> readDescriptor(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysError(fmt::format("读不了 {} 的权限：", path), rc);
  LocalMem sdOwner(sd);
  if (!owner) return Error(fmt::format("{} 没有所有者", path));
  Descriptor d;
  auto ownerText = sidString(owner);
  if (!ownerText) return ownerText.error();
  d.owner = *ownerText;
  if (!dacl) return d;
  d.dacl.emplace();
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                        FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return lastError(path + "：");
    // The plain and the conditional entries share one layout; object
    // entries do not occur on files.
    const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                       header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    const bool deny = header->AceType == ACCESS_DENIED_ACE_TYPE ||
                      header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE;
    if (!allow && !deny) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    auto sid = sidString(&ace->SidStart);
    if (!sid) return sid.error();
    DWORD mask = ace->Mask;
    MapGenericMask(&mask, &files);
    d.dacl->push_back({*sid, mask, allow, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return d;
}

std::optional<Holder> otherHolder(std::string_view owner,
                                  const std::optional<std::vector<AceView>>& dacl, DWORD rights,
                                  const std::vector<std::string>& trusted) {
  auto isTrusted = [&](std::string_view sid) {
    return std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
  };
  if (!isTrusted(owner)) return Holder{std::string(owner), rights, true};
  if (!dacl) return Holder{"S-1-1-0", rights, false};
  constexpr std::string_view kOwnerRights = "S-1-3-4";
  // Placeholders that only inheritance turns into someone.
  constexpr std::string_view kCreatorOwner = "S-1-3-0", kCreatorGroup = "S-1-3-1";
  for (const AceView& ace : *dacl) {
    if (!ace.allow || ace.inheritOnly || !(ace.mask & rights)) continue;
    if (ace.sid == kCreatorOwner || ace.sid == kCreatorGroup) continue;
    // An "OWNER RIGHTS" entry is the (trusted) owner's.
    if (ace.sid == kOwnerRights || isTrusted(ace.sid)) continue;
    return Holder{ace.sid, ace.mask & rights, false};
  }
  return std::nullopt;
}

bool othersHold(std::string_view owner, const std::optional<std::vector<AceView>>& dacl,
                DWORD rights, const std::vector<std::string>& trusted) {
  return otherHolder(owner, dacl, rights, trusted).has_value();
}

namespace {

std::string withoutTrailingSeparator(std::string p) {
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

}  // namespace

Result<std::optional<UnsafePlace>> FindUnsafePlace(const std::string& dir,
                                                   const std::vector<std::string>& files,
                                                   const std::vector<std::string>& trusted,
                                                   const DescriptorReader& read) {
  using Found = std::optional<UnsafePlace>;
  auto check = [&](const std::string& path, DWORD rights,
                   const std::string& below) -> Result<Found> {
    auto d = read ? read(path) : readDescriptor(path);
    if (!d) return d.error();
    if (auto h = otherHolder(d->owner, d->dacl, rights, trusted))
      return Found(UnsafePlace{path, below, std::move(*h)});
    return Found();
  };
  std::vector<std::string> own{dir};
  own.insert(own.end(), files.begin(), files.end());
  for (const auto& path : own) {
    auto found = check(path, kProgramWriteRights, "");
    if (!found || *found) return found;
  }

  std::wstring volume(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(toWide(dir).c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return lastError(dir + "：");
  const std::string root = withoutTrailingSeparator(fromWide(volume.c_str()));
  std::string below = withoutTrailingSeparator(dir);
  while (!equalFold(below, root)) {
    const std::string above = parentDir(below);
    if (above.empty() || withoutTrailingSeparator(above) == below) break;
    const bool isRoot = equalFold(withoutTrailingSeparator(above), root);
    auto found = check(above, kAncestorChildRights | (isRoot ? 0 : kAncestorSelfRights), below);
    if (!found || *found) return found;
    below = withoutTrailingSeparator(above);
  }
  return Found();
}

Result<std::vector<std::string>> installTrustees() {
  auto self = selfSids();
  if (!self) return self.error();
  return std::vector<std::string>{std::string(kSidLocalSystem), std::string(kSidAdministrators),
                                  std::string(kSidTrustedInstaller), self->front()};
}

Status RequireLocalFixedVolume(const std::string& path,
                               const std::function<UINT(const std::string& root)>& driveType) {
  const Error away(
      fmt::format("装的位置不安全：{} 不在本机的固定磁盘上（网络共享、网络驱动器和 U "
                  "盘上的权限不归这台电脑管）",
                  path));
  if (path.starts_with("\\\\")) return away;
  std::wstring volume(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(toWide(path).c_str(), volume.data(), static_cast<DWORD>(volume.size())))
    return lastError("GetVolumePathName：").wrap(path + "：");
  const std::string root = fromWide(volume.c_str());
  if (root.starts_with("\\\\")) return away;
  const UINT type = driveType ? driveType(root) : GetDriveTypeW(volume.c_str());
  if (type != DRIVE_FIXED) return away;
  return {};
}

Status CheckInstallLocation(const std::string& dir, const std::vector<std::string>& files) {
  if (Status st = RequireLocalFixedVolume(dir); !st) return st;
  auto trusted = installTrustees();
  if (!trusted) return trusted.error();
  auto found = FindUnsafePlace(dir, files, *trusted);
  if (!found) return found.error();
  if (*found) return Error(fmt::format("装的位置不安全：{}（普通用户能改）", (*found)->path));
  return {};
}

Status LockProgramDir(const std::string& dir, std::string_view sddl,
                      const std::vector<std::string>& files) {
  auto sd = descriptorFrom(sddl);
  if (!sd) return sd.error();
  auto dacl = daclOf(*sd);
  if (!dacl) return dacl.error();
  PSID ba = nullptr;
  if (!ConvertStringSidToSidW(toWide(kSidAdministrators).c_str(), &ba))
    return lastError("ConvertStringSidToSid：");
  LocalMem baOwner(ba);
  std::wstring wide = toWide(dir);
  DWORD rc = SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      ba, nullptr, *dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysError(dir + "：", rc);
  // No entries of their own and not protected: the files get exactly what
  // the directory passes on.
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return lastError("InitializeAcl：");
  for (const auto& f : files) {
    std::wstring wf = toWide(f);
    rc = SetNamedSecurityInfoW(wf.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, &empty, nullptr);
    if (rc != ERROR_SUCCESS) return sysError(f + "：", rc);
  }
  return {};
}

Status SecureAdminDir(std::string_view dir, std::string_view root, const SecureSeams& seams) {
  auto levels = levelsBelow(dir, root);
  if (!levels) return levels.error();
  for (const auto& level : *levels)
    if (Status s = secureOne(level, seams); !s) return s;
  return {};
}

}  // namespace kh::winsys
