// Administrators-only directories: the data directory under %ProgramData%
// must be a real directory that only LocalSystem and Administrators can
// touch before the service reads or writes anything there.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kh::winsys {

// Full control for LocalSystem and Administrators, inherited, nothing from
// the parent.
inline constexpr std::string_view kAdminOnlySDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same for a directory we create, owned by Administrators: under the
// "object creator" owner policy an elevated installer would otherwise own
// it as a user, and the service would move it aside.
inline constexpr std::string_view kAdminOnlyCreateSDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

inline constexpr std::string_view kSidLocalSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Sets what of owner and DACL says on an entry: through handle when it is
// not null, else by path. Returns the system's error code.
DWORD applySecurity(HANDLE handle, const std::string& path, SECURITY_INFORMATION what, PSID owner,
                    PACL dacl);

// Replaceable steps, for tests on a system that cannot show them (Wine
// keeps no owners, loses a DACL's protection, removes a link's target
// instead of the link and cannot tell who holds a file open). Empty
// members mean the real operations.
struct SecureSeams {
  std::function<Result<bool>(const std::string& path)> ownedByAdmins;
  std::function<Status(const std::string& path)> removeLinkOrFile;
  std::function<DWORD(HANDLE handle, const std::string& path, SECURITY_INFORMATION what, PSID owner,
                      PACL dacl)>
      applySecurity;
  // The processes that have the entry open.
  std::function<std::vector<DWORD>(const std::string& path)> processesUsing;
};

// Where something untrusted at path goes: "<path>.untrusted-<ns>", the
// current time in nanoseconds since the Unix epoch.
std::string asideName(const std::string& path);

// Secures every level of dir below root, outermost first; root itself is
// left alone. A dir not below root is an error.
Status SecureAdminDir(std::string_view dir, std::string_view root, const SecureSeams& seams = {});

// One level: a link in the way is removed, a file in the way is moved
// aside by its handle (moveFileAside); a directory owned by LocalSystem,
// Administrators, TrustedInstaller or this process's own account is taken
// over whole (takeOverTree), or moved aside when that fails (a directory in
// it that others may add to, a link that cannot be removed as itself); any
// other is moved aside to asideName; a missing one is created with
// kAdminOnlyCreateSDDL. Failing to remove or move aside is an error naming
// the path, and when another process holds the entry, naming that process
// (holdersText).
Status secureOne(const std::string& path, const SecureSeams& seams = {});

// Makes the directory at path and everything in it owned by Administrators
// with the administrators-only DACL, entry by entry through handles on the
// entries themselves, each before anything below it is listed. Links
// (reparse points, second names of a file) are removed as themselves, never
// followed; an entry whose handle reaches somewhere else stops the walk:
// "%s 是链接，删不了它本身". So does a directory that someone outside the
// trusted owners and this account may add entries to or change (an owner,
// or an entry with one of kProgramWriteRights): whatever is in it may be
// theirs. "%s 让 %s 能往里放东西，里面的不一定是服务的".
Status takeOverTree(const std::string& path, const SecureSeams& seams = {});

// Moves the file at path out of the way through a handle opened with
// DELETE access: renamed to asideName and marked for deletion, so that the
// name is free at once and the file goes when its last holder closes it.
// A file another process holds open without delete sharing cannot be: the
// error then says who holds it (holdersText) and keeps the sharing
// violation as its code.
Status moveFileAside(const std::string& path, const SecureSeams& seams = {});

// The processes that have the entry at path open, as far as the system
// tells (nothing where it does not).
std::vector<DWORD> processesUsing(const std::string& path);

// What stops an entry from being deleted or moved, for people:
// "别的进程开着它，不许删也不许挪：pid 12（app.exe）、pid 34", the program's
// name where it can be read; "别的进程开着它，不许删也不许挪（看不出是哪个进程）"
// when no process is known.
std::string holdersText(const std::vector<DWORD>& pids);

// Creates the directory with the descriptor from the start.
Status mkdirSDDL(const std::string& path, std::string_view sddl);

// Replaces the DACL of an existing entry with the SDDL's and protects it
// from inheritance. Owner and group stay.
Status SetDirSDDL(const std::string& path, std::string_view sddl, const SecureSeams& seams = {});

// Whether the owner is LocalSystem, Administrators, TrustedInstaller, or the
// account this process runs as (these commands run only elevated or as
// LocalSystem, so that account is an administrator or the service).
Result<bool> ownedByAdmins(const std::string& path);

// The owner test on SID strings; self holds this process's user and
// default owner.
bool trustedOwner(std::string_view sid, const std::vector<std::string>& self);

// This process's token user and default owner, as SID strings.
Result<std::vector<std::string>> selfSids();

// What is known about an entry itself, links not followed.
struct EntryInfo {
  DWORD attributes = 0;
  bool directory() const { return attributes & FILE_ATTRIBUTE_DIRECTORY; }
};

// Nothing when there is no such entry.
Result<std::optional<EntryInfo>> lstatEntry(const std::string& path);

// A symbolic link, junction, mount point or other reparse point.
bool isReparse(const std::string& path, const EntryInfo& info);

// Removes the entry itself: a directory link or junction, never its
// target, or a file.
Status removeLinkOrFile(const std::string& path);

// ---- Where the program is installed ----

// One entry of a DACL as the location check reads it.
struct AceView {
  std::string sid;
  DWORD mask = 0;  // generic rights already mapped to file rights
  bool allow = true;
  bool inheritOnly = false;
};

// What a standard user must not hold on the program directory or its two
// files: write or append (add files or folders), delete, delete children,
// change the DACL, take ownership.
inline constexpr DWORD kProgramWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
// On a directory above it: what lets someone delete, rename or re-permission
// the directory itself...
inline constexpr DWORD kAncestorSelfRights = DELETE | WRITE_DAC | WRITE_OWNER;
// ...and, held on its parent, delete or rename it from there.
inline constexpr DWORD kAncestorChildRights = FILE_DELETE_CHILD;

// An entry's owner and DACL as the location rules read them.
struct Descriptor {
  std::string owner;
  std::optional<std::vector<AceView>> dacl;  // nothing: a null DACL
};
Result<Descriptor> readDescriptor(const std::string& path);

// Someone outside the trusted who holds rights on an entry.
struct Holder {
  std::string sid;
  DWORD mask = 0;      // which of the rights asked about
  bool owner = false;  // as the owner, who may always rewrite the DACL
};

// Who outside trusted holds one of rights: the owner, everyone under a null
// DACL, or the first allowing entry that applies to the object itself. An
// "OWNER RIGHTS" entry counts as the owner's; the CREATOR placeholders
// grant nothing by themselves.
std::optional<Holder> otherHolder(std::string_view owner,
                                  const std::optional<std::vector<AceView>>& dacl, DWORD rights,
                                  const std::vector<std::string>& trusted);
bool othersHold(std::string_view owner, const std::optional<std::vector<AceView>>& dacl,
                DWORD rights, const std::vector<std::string>& trusted);

// The first place on a program's way where someone outside trusted could
// change what runs, in this order: the directory (kProgramWriteRights),
// each of files (the same), then every directory above it up to the
// volume root, nearest first (kAncestorChildRights, and kAncestorSelfRights
// below the root). Creating new entries in a directory above is no reason.
// read gives each entry's descriptor (empty: readDescriptor), for tests of
// rights that Wine cannot store.
struct UnsafePlace {
  std::string path;
  std::string below;  // for a directory above: the one below it on the way
  Holder holder;
};
using DescriptorReader = std::function<Result<Descriptor>(const std::string& path)>;
Result<std::optional<UnsafePlace>> FindUnsafePlace(const std::string& dir,
                                                   const std::vector<std::string>& files,
                                                   const std::vector<std::string>& trusted,
                                                   const DescriptorReader& read = {});

// SYSTEM, Administrators, TrustedInstaller and this process's own user: the
// installer runs elevated, as an administrator (and under Wine that user
// owns every file).
Result<std::vector<std::string>> installTrustees();

// Refuses a path that lies on no local fixed volume: a share (a \\server
// path, also what a mapped network drive resolves to) or a removable,
// optical or RAM disk, whose owners and DACLs are whatever the other side
// says: "装的位置不安全：%s 不在本机的固定磁盘上（…）". driveType gives
// the kind of the volume mounted at root (empty: GetDriveTypeW), for tests.
Status RequireLocalFixedVolume(const std::string& path,
                               const std::function<UINT(const std::string& root)>& driveType = {});

// Refuses, before anything is changed, a program directory that lies on no
// local fixed volume (RequireLocalFixedVolume) or that someone else could
// change: "装的位置不安全：%s（普通用户能改）" naming the first place
// FindUnsafePlace finds. dir and files are final paths: read through a
// link, a descriptor would be the target's while the link's own place went
// unchecked.
Status CheckInstallLocation(const std::string& dir, const std::vector<std::string>& files);

// Locks the program directory down: Administrators own it, sddl is its
// protected DACL, and files drop their own entries to inherit it.
Status LockProgramDir(const std::string& dir, std::string_view sddl,
                      const std::vector<std::string>& files);

}  // namespace kh::winsys
