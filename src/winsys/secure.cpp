#include "winsys/secure.h"

#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "winsys/proc.h"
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

// The owner and DACL of a descriptor read from path, as the rules read them.
Result<Descriptor> viewOf(const std::string& path, PSID owner, PACL dacl) {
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

DWORD applySecurity(HANDLE handle, const std::string& path, SECURITY_INFORMATION what, PSID owner,
                    PACL dacl) {
  if (handle) return SetSecurityInfo(handle, SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  std::wstring wide = toWide(path);
  return SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
}

namespace {

DWORD setSecurity(const SecureSeams& seams, HANDLE handle, const std::string& path,
                  SECURITY_INFORMATION what, PSID owner, PACL dacl) {
  return seams.applySecurity ? seams.applySecurity(handle, path, what, owner, dacl)
                             : applySecurity(handle, path, what, owner, dacl);
}

}  // namespace

Status SetDirSDDL(const std::string& path, std::string_view sddl, const SecureSeams& seams) {
  auto sd = descriptorFrom(sddl);
  if (!sd) return sd.error();
  auto dacl = daclOf(*sd);
  if (!dacl) return dacl.error();
  const DWORD rc =
      setSecurity(seams, nullptr, path,
                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, *dacl);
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

std::vector<DWORD> processesUsing(const std::string& path) {
  // FILE_PROCESS_IDS_USING_FILE_INFORMATION, asked of ntdll, which every
  // process has loaded.
  struct IoStatus {
    void* status;
    ULONG_PTR information;
  };
  using Query = LONG NTAPI(HANDLE, IoStatus*, void*, ULONG, int);
  constexpr int kFileProcessIdsUsingFileInformation = 47;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  static Query* query = systemFunc<Query>(L"ntdll.dll", "NtQueryInformationFile");
  if (!query) return {};
  // Reading attributes takes no part in sharing, so a file that refuses
  // everything else still opens.
  Handle h(CreateFileW(toWide(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h) return {};
  // The count, then the ids, each one ULONG_PTR wide.
  std::vector<ULONG_PTR> buf(65);
  for (;;) {
    IoStatus io{};
    const LONG st = query(h.get(), &io, buf.data(), static_cast<ULONG>(buf.size() * sizeof buf[0]),
                          kFileProcessIdsUsingFileInformation);
    if (st == kInfoLengthMismatch && buf.size() < 65536) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (st != 0) return {};
    break;
  }
  const size_t count = std::min<size_t>(static_cast<ULONG>(buf[0]), buf.size() - 1);
  std::vector<DWORD> pids;
  for (size_t i = 1; i <= count; ++i) {
    const auto pid = static_cast<DWORD>(buf[i]);
    // This process holds the handle just opened to ask.
    if (pid != GetCurrentProcessId()) pids.push_back(pid);
  }
  return pids;
}

std::string holdersText(const std::vector<DWORD>& pids) {
  std::string text = "别的进程开着它，不许删也不许挪";
  if (pids.empty()) return text + "（看不出是哪个进程）";
  for (size_t i = 0; i < pids.size(); ++i) {
    text += fmt::format("{}pid {}", i == 0 ? "：" : "、", pids[i]);
    if (auto image = ProcessImage(static_cast<int>(pids[i]))) {
      const size_t slash = image->find_last_of("\\/");
      text += "（" + image->substr(slash == std::string::npos ? 0 : slash + 1) + "）";
    }
  }
  return text;
}

namespace {

Error linkError(const std::string& path) {
  return Error(fmt::format("{} 是链接，删不了它本身", path));
}

// Another process holds path open and shares no deletion: the error names
// it and keeps the sharing violation.
Error heldError(const std::string& path, const SecureSeams& seams) {
  return Error::system(
      ERROR_SHARING_VIOLATION,
      holdersText(seams.processesUsing ? seams.processesUsing(path) : processesUsing(path)));
}

// The administrators-only DACL and the Administrators SID, for entries of a
// tree that is taken over.
struct AdminOnly {
  LocalMem sd, ba;
  PACL dacl = nullptr;
  // Whose directories may stand as they are: the trusted owners and this
  // account.
  std::vector<std::string> trusted;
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
  auto self = selfSids();
  if (!self) return self.error();
  a.trusted = {std::string(kSidLocalSystem), std::string(kSidAdministrators),
               std::string(kSidTrustedInstaller)};
  a.trusted.insert(a.trusted.end(), self->begin(), self->end());
  return a;
}

// A directory someone else may add entries to, or change, holds what
// anyone may have put there: none of it is taken over.
Status closedToOthers(HANDLE h, const std::string& path, const AdminOnly& a) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return sysError(path + "：", rc);
  LocalMem sdOwner(sd);
  auto d = viewOf(path, owner, dacl);
  if (!d) return d.error();
  if (auto holder = otherHolder(d->owner, d->dacl, kProgramWriteRights, a.trusted))
    return Error(fmt::format("{} 让 {} 能往里放东西，里面的不一定是服务的", path, holder->sid));
  return {};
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
// ends the walk with "%s 是链接，删不了它本身". A directory others may add
// to ends it before anything in it is touched.
Status takeOverEntry(const std::string& path, DWORD listed, const AdminOnly& a,
                     const SecureSeams& seams) {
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
  if (standard.Directory)
    if (Status st = closedToOthers(h.get(), path, a); !st) return st;
  // Protected: nothing of what the parent (%ProgramData% lets users
  // create files) passes on stays.
  const DWORD rc = setSecurity(
      seams, h.get(), path,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      a.ba.get(), a.dacl);
  if (rc != ERROR_SUCCESS) return sysError(path + "：", rc);
  if (!standard.Directory) return {};
  auto entries = listDir(h.get());
  if (!entries) return entries.error().wrap(path + "：");
  for (const DirEntry& e : *entries)
    if (Status st = takeOverEntry(path + "\\" + e.name, e.attributes, a, seams); !st) return st;
  return {};
}

// A link in the way goes as itself; a file, by its handle.
Status removeInTheWay(const std::string& path, bool reparse, const SecureSeams& seams) {
  if (seams.removeLinkOrFile) return seams.removeLinkOrFile(path);
  if (!reparse) return moveFileAside(path, seams);
  Status st = removeLinkOrFile(path);
  if (!st && st.error().systemCode() == std::optional<uint32_t>(ERROR_SHARING_VIOLATION))
    return heldError(path, seams);
  return st;
}

}  // namespace

Status takeOverTree(const std::string& path, const SecureSeams& seams) {
  auto a = adminOnly();
  if (!a) return a.error();
  return takeOverEntry(path, FILE_ATTRIBUTE_DIRECTORY, *a, seams);
}

Status moveFileAside(const std::string& path, const SecureSeams& seams) {
  Handle h(CreateFileW(toWide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return heldError(path, seams);
    return sysError("CreateFile：", err);
  }
  // A file system that opens a link's target would move that instead.
  auto want = expectedFinalPath(path);
  if (!want) return want.error();
  auto at = finalPath(h.get());
  if (!at) return at.error();
  if (!pathWithin(*at, *want) || at->size() != want->size()) return linkError(path);
  // Renamed first: a file marked for deletion keeps its name until its
  // last holder closes it.
  const std::wstring aside = toWide(asideName(path));
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(aside.size() * sizeof(wchar_t));
  std::copy(aside.begin(), aside.end(), rename->FileName);
  if (!SetFileInformationByHandle(h.get(), FileRenameInfo, rename, static_cast<DWORD>(buf.size())))
    return lastError("SetFileInformationByHandle：");
  // Out of the way already; one that cannot be deleted (read-only) stays
  // aside.
  FILE_DISPOSITION_INFO disposition{TRUE};
  (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition);
  return {};
}

Status secureOne(const std::string& path, const SecureSeams& seams) {
  auto info = lstatEntry(path);
  if (!info) return info.error();
  if (*info) {
    const EntryInfo& entry = **info;
    const bool reparse = isReparse(path, entry);
    if (reparse || !entry.directory()) {
      if (Status removed = removeInTheWay(path, reparse, seams); !removed)
        return removed.error().wrap(fmt::format("删不掉可疑的 {}：", path));
    } else {
      auto owned = seams.ownedByAdmins ? seams.ownedByAdmins(path) : ownedByAdmins(path);
      if (!owned) return owned.error();
      // Whoever made it, what is in it may not be what an administrator
      // made: one elevated process that creates it first passes on
      // %ProgramData%'s right for users to add files, and the unelevated
      // processes of this account own what they put there. Nothing in it
      // is taken as it stands: taken over whole, or moved aside like a
      // stranger's when others may add to it or a link in it cannot be
      // removed as itself.
      if (*owned && takeOverTree(path, seams)) return {};
      if (!MoveFileExW(toWide(path).c_str(), toWide(asideName(path)).c_str(), 0)) {
        const DWORD err = GetLastError();
        const Error why =
            err == ERROR_SHARING_VIOLATION ? heldError(path, seams) : sysError("MoveFileEx：", err);
        return why.wrap(fmt::format("{} 不是管理员建的，挪不开：", path));
      }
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
  return viewOf(path, owner, dacl);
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
