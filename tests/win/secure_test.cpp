// Administrators-only directories, each case under a temporary root of its
// own. Wine keeps no owners and enforces no DACL, so the descriptor's
// meaning is checked with AccessCheck against real tokens, ownership
// verdicts and link removal come through the seams where Wine cannot act.
#include "winsys/secure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "winsys/known_paths.h"
#include "winsys_fixture.h"

namespace kh::winsys {
namespace {

using khtest::exists;
using khtest::isDir;
using khtest::TempDir;

std::vector<std::string> listDir(const std::string& dir) {
  auto names = khtest::findNames(dir + "\\*");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SecureDir, CreatesMissingLevels) {
  TempDir root("sec");
  const std::string dir = root / "Kestrune\\\\helper\\";  // doubled and trailing separators
  ASSERT_TRUE(SecureAdminDir(dir, root.path()));
  EXPECT_TRUE(isDir(root / "Kestrune"));
  EXPECT_TRUE(isDir(root / "Kestrune\\helper"));
  EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"Kestrune"});
  // Again: nothing to do but re-applying the DACL.
  ASSERT_TRUE(SecureAdminDir(dir, root.path()));
  EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"Kestrune"});
}

TEST(SecureDir, RootInAnotherCaseIsAccepted) {
  TempDir root("sec");
  std::string upper = root.path();
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  ASSERT_TRUE(SecureAdminDir(root / "Kestrune", upper));
  EXPECT_TRUE(isDir(root / "Kestrune"));
}

TEST(SecureDir, RefusesOutsideOrAtTheRoot) {
  TempDir root("sec");
  const std::string r = root.path();
  struct Case {
    std::string dir;
    std::string cleaned;
  } cases[] = {
      {r, r},
      {r + "\\", r},
      {r + "X\\Kestrune", r + "X\\Kestrune"},  // shares only the root's name as a prefix
      {r + "\\..\\Kestrune", cleanWinPath(r + "\\..\\Kestrune")},
      {"C:\\Windows\\Kestrune", "C:\\Windows\\Kestrune"},
  };
  for (const auto& c : cases) {
    Status s = SecureAdminDir(c.dir, r);
    ASSERT_FALSE(s) << c.dir;
    EXPECT_EQ(s.error().message(), fmt::format("{} 不在 {} 下面", c.cleaned, r));
  }
  EXPECT_TRUE(listDir(r).empty());
  EXPECT_FALSE(exists(r + "X"));
}

// What one recorded change of security leaves on its entry, as SDDL: the
// owner and the DACL it sets, "P" exactly when it protects the DACL from
// what the parent passes on (which Wine would not keep).
std::string changeText(SECURITY_INFORMATION what, PSID owner, PACL dacl) {
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return "?";
  SECURITY_INFORMATION shown = 0;
  if (what & OWNER_SECURITY_INFORMATION) {
    SetSecurityDescriptorOwner(&sd, owner, FALSE);
    shown |= OWNER_SECURITY_INFORMATION;
  }
  if (what & DACL_SECURITY_INFORMATION) {
    SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    shown |= DACL_SECURITY_INFORMATION;
  }
  if (what & PROTECTED_DACL_SECURITY_INFORMATION)
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(&sd, SDDL_REVISION_1, shown, &text,
                                                            nullptr))
    return "?";
  LocalMem owned(text);
  return fromWide(text);
}

// Seams that record every change of an entry's security and then make it.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> changes;  // path, changeText
  SecureSeams seams() {
    SecureSeams s;
    s.applySecurity = [this](HANDLE h, const std::string& path, SECURITY_INFORMATION what,
                             PSID owner, PACL dacl) {
      changes.emplace_back(path, changeText(what, owner, dacl));
      return applySecurity(h, path, what, owner, dacl);
    };
    return s;
  }
};

// Who besides SYSTEM, Administrators, TrustedInstaller and this account
// may change path or what is in it ("" for no one). Reading is left out:
// Wine keeps a right of others to read that it cannot express in a DACL.
std::string otherWriterOf(const std::string& path) {
  auto d = readDescriptor(path);
  if (!d) return "unreadable: " + d.error().message();
  auto self = selfSids();
  if (!self) return "no self";
  std::vector<std::string> trusted = *self;
  for (auto sid : {kSidLocalSystem, kSidAdministrators, kSidTrustedInstaller})
    trusted.emplace_back(sid);
  auto h = otherHolder(d->owner, d->dacl, kProgramWriteRights, trusted);
  return h ? h->sid : "";
}

// Whoever owns the directory, what is in it is made the administrators'
// before anything reads it: each entry's owner and protected DACL, links
// removed as themselves, contents kept. A file in it may have been made
// with rights for others.
TEST(SecureDir, TrustedDirectoryIsTakenOverEntryByEntry) {
  struct Case {
    const char* owner;
    bool administrators;  // owned by Administrators (through the seam), or this account
  } cases[] = {{"Administrators", true}, {"this account", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    TempDir root("sec"), outside("sec-out");
    const std::string dir = root / "Kestrune", target = outside / "target.txt";
    // Users may look in: an entry the take-over drops.
    ASSERT_TRUE(mkdirSDDL(dir, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
    khtest::writeFile(dir + "\\helper.json", "{}");
    ASSERT_TRUE(SetDirSDDL(dir + "\\helper.json", "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301ff;;;WD)"));
    if (khtest::underWine()) {
      ASSERT_EQ(otherWriterOf(dir + "\\helper.json"), "S-1-1-0") << "Everyone may change it";
    }
    ASSERT_TRUE(CreateDirectoryW(toWide(dir + "\\helper").c_str(), nullptr));
    khtest::writeFile(dir + "\\helper\\helper.log", "line\n");
    khtest::writeFile(target, "keep");
    ASSERT_TRUE(CreateHardLinkW(toWide(dir + "\\helper\\core.pid").c_str(), toWide(target).c_str(),
                                nullptr))
        << GetLastError();

    Recorder rec;
    SecureSeams seams = rec.seams();
    if (c.administrators)
      seams.ownedByAdmins = [](const std::string&) -> Result<bool> { return true; };
    Status s = SecureAdminDir(dir, root.path(), seams);
    ASSERT_TRUE(s) << s.error().message();

    EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"Kestrune"});
    EXPECT_EQ(khtest::readFile(dir + "\\helper.json"), "{}");
    EXPECT_EQ(khtest::readFile(dir + "\\helper\\helper.log"), "line\n");
    EXPECT_FALSE(exists(dir + "\\helper\\core.pid"));
    EXPECT_EQ(khtest::readFile(target), "keep");
    std::sort(rec.changes.begin(), rec.changes.end());
    const std::string admins(kAdminOnlyCreateSDDL);
    EXPECT_EQ(rec.changes, (std::vector<std::pair<std::string, std::string>>{
                               {dir, admins},
                               {dir + "\\helper", admins},
                               {dir + "\\helper.json", admins},
                               {dir + "\\helper\\helper.log", admins},
                           }));
    for (const std::string& p : {dir, dir + "\\helper.json", dir + "\\helper\\helper.log"})
      EXPECT_EQ(otherWriterOf(p), "") << p;
  }
}

// A directory that others may add to (one an elevated process created
// first in %ProgramData% inherits the users' right to create files) holds
// what anyone may have put there, a helper.json that allows them or a log
// they can read: it goes aside whole, found as it was, whoever owns it.
TEST(SecureDir, DirectoryOthersMayAddToGoesAsideWithItsContents) {
  constexpr std::string_view kOthersAdd =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)";
  struct Case {
    const char* what;
    bool administrators;  // owned by Administrators (through the seam), or this account
    std::string open;     // the directory others may add to, below Kestrune
  } cases[] = {
      {"Administrators' directory", true, ""},
      {"this account's directory", false, ""},
      {"a directory in it", false, "\\helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("sec");
    const std::string dir = root / "Kestrune";
    ASSERT_TRUE(mkdirSDDL(dir, kAdminOnlyCreateSDDL));
    ASSERT_TRUE(mkdirSDDL(dir + "\\helper", kAdminOnlyCreateSDDL));
    ASSERT_TRUE(SetDirSDDL(dir + c.open, kOthersAdd));
    if (khtest::underWine()) {
      ASSERT_EQ(otherWriterOf(dir + c.open), "S-1-1-0") << "Everyone may add to it";
    }
    khtest::writeFile(dir + c.open + "\\helper.json", "planted");
    SecureSeams seams;
    if (c.administrators)
      seams.ownedByAdmins = [](const std::string&) -> Result<bool> { return true; };
    Status s = SecureAdminDir(dir, root.path(), seams);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(isDir(dir));
    EXPECT_TRUE(listDir(dir).empty());
    const auto names = listDir(root.path());
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names[1].rfind("Kestrune.untrusted-", 0), 0u) << names[1];
    EXPECT_EQ(khtest::readFile(root / names[1] + c.open + "\\helper.json"), "planted");
  }
}

// The DACL set on an entry is protected from inheritance: %ProgramData%
// passes on a right for users to create files.
TEST(SecureDir, SetDirSDDLProtectsTheDacl) {
  TempDir root("sec");
  Recorder rec;
  ASSERT_TRUE(SetDirSDDL(root.path(), kAdminOnlySDDL, rec.seams()));
  EXPECT_EQ(rec.changes, (std::vector<std::pair<std::string, std::string>>{
                             {root.path(), std::string(kAdminOnlySDDL)}}));
}

TEST(SecureDir, UntrustedOwnerIsMovedAside) {
  TempDir root("sec");
  const std::string dir = root / "Kestrune";
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
  khtest::writeFile(dir + "\\helper.json", "planted");
  std::vector<std::string> asked;
  SecureSeams seams;
  seams.ownedByAdmins = [&](const std::string& p) -> Result<bool> {
    asked.push_back(p);
    return false;
  };
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(SecureAdminDir(dir, root.path(), seams));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(asked, std::vector<std::string>{dir});

  EXPECT_TRUE(isDir(dir));
  EXPECT_TRUE(listDir(dir).empty());
  std::string aside;
  for (const auto& name : listDir(root.path()))
    if (name != "Kestrune") aside = name;
  const std::string prefix = "Kestrune.untrusted-";
  ASSERT_EQ(aside.rfind(prefix, 0), 0u) << aside;
  const std::string digits = aside.substr(prefix.size());
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const long long stamp = std::stoll(digits);
  EXPECT_GE(stamp, ns(before));
  EXPECT_LE(stamp, ns(after));
  EXPECT_EQ(khtest::readFile(root / aside + "\\helper.json"), "planted");
}

// A directory of this account's own, the owner an unelevated process of
// the same administrator has too, is taken over entry by entry: contents
// stay, Administrators own them, and links go as themselves, their targets
// untouched.
TEST(SecureDir, TakeOverRemovesLinksAsThemselves) {
  TempDir root("sec"), outside("sec-out");
  const std::string dir = root / "Kestrune", target = outside / "target.txt";
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(toWide(dir + "\\helper").c_str(), nullptr));
  khtest::writeFile(dir + "\\helper\\core.pid", "1\n");
  khtest::writeFile(target, "keep");
  ASSERT_TRUE(
      CreateHardLinkW(toWide(dir + "\\helper.json").c_str(), toWide(target).c_str(), nullptr))
      << GetLastError();
  Status s = takeOverTree(dir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(exists(dir + "\\helper.json"));
  EXPECT_EQ(khtest::readFile(target), "keep");
  EXPECT_EQ(khtest::readFile(dir + "\\helper\\core.pid"), "1\n");
  if (!khtest::underWine()) {
    auto owned = ownedByAdmins(dir + "\\helper\\core.pid");
    ASSERT_TRUE(owned);
    EXPECT_TRUE(*owned);
  }
}

// Under Wine a link to a file passes for a plain file and cannot be removed
// as itself: the whole directory goes aside, the target stays as it was.
TEST(SecureDir, OwnDirectoryWithALinkThatStaysGoesAside) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  TempDir root("sec"), outside("sec-out");
  const std::string dir = root / "Kestrune", target = outside / "target.txt";
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
  khtest::writeFile(target, "keep");
  khtest::UnixLink link(target, dir + "\\helper.json");
  ASSERT_TRUE(link.made());
  Status taken = takeOverTree(dir);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), dir + "\\helper.json 是链接，删不了它本身");

  ASSERT_TRUE(SecureAdminDir(dir, root.path()));
  EXPECT_TRUE(isDir(dir));
  EXPECT_TRUE(listDir(dir).empty());
  std::string aside;
  for (const auto& name : listDir(root.path()))
    if (name != "Kestrune") aside = name;
  ASSERT_EQ(aside.rfind("Kestrune.untrusted-", 0), 0u) << aside;
  EXPECT_EQ(khtest::readFile(target), "keep");
  // The link moved with its directory.
  EXPECT_TRUE(khtest::removeUnixLink(root / aside + "\\helper.json"));
}

// A file in the way goes aside by its handle and is deleted when its last
// holder closes it, so one held open with delete sharing no longer blocks
// the directory's name.
TEST(SecureDir, FileInTheWayIsReplaced) {
  struct Case {
    const char* what;
    bool held;
  } cases[] = {{"closed", false}, {"held open, sharing deletion", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("sec");
    const std::string dir = root / "Kestrune";
    khtest::writeFile(dir, "not a directory");
    Handle held;
    if (c.held) {
      held.reset(CreateFileW(toWide(dir).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(held.valid()) << GetLastError();
    }
    Status s = SecureAdminDir(dir + "\\sub", root.path());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(isDir(dir));
    EXPECT_TRUE(isDir(dir + "\\sub"));
    held.reset();
    EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"Kestrune"});
  }
}

// What another process holds open without sharing deletion can be neither
// deleted nor moved: the error says so and names the holders where the
// system tells them (Wine does not; this process leaves itself out).
TEST(SecureDir, EntryHeldWithoutDeleteSharingNamesItsHolders) {
  const DWORD self = GetCurrentProcessId(), gone = 0xFFFFFFF0;
  wchar_t buf[MAX_PATH + 1];
  const std::string exe =
      fromWide(std::wstring_view(buf, GetModuleFileNameW(nullptr, buf, MAX_PATH)));
  const std::string exeName = exe.substr(exe.find_last_of("\\/") + 1);
  const std::string held = "别的进程开着它，不许删也不许挪";
  struct Case {
    const char* what;
    bool directory;
    std::optional<std::vector<DWORD>> holders;  // nothing: the system's answer
    std::string text;
  } cases[] = {
      {"a file, holders unknown", false, std::nullopt, held + "（看不出是哪个进程）"},
      {"a file, two holders", false, std::vector<DWORD>{self, gone},
       fmt::format("{}：pid {}（{}）、pid {}", held, self, exeName, gone)},
      {"a stranger's directory", true, std::vector<DWORD>{gone},
       fmt::format("{}：pid {}", held, gone)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("sec");
    const std::string dir = root / "Kestrune";
    SecureSeams seams;
    if (c.directory) {
      ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
      seams.ownedByAdmins = [](const std::string&) -> Result<bool> { return false; };
    } else {
      khtest::writeFile(dir, "planted");
    }
    if (c.holders) seams.processesUsing = [&](const std::string&) { return *c.holders; };
    Handle h(CreateFileW(toWide(dir).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(h.valid()) << GetLastError();
    Status s = SecureAdminDir(dir, root.path(), seams);
    ASSERT_FALSE(s);
    const std::string lead =
        c.directory ? dir + " 不是管理员建的，挪不开：" : "删不掉可疑的 " + dir + "：";
    EXPECT_EQ(s.error().message(), lead + c.text);
    EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(listDir(root.path()), std::vector<std::string>{"Kestrune"});
    if (!c.directory) {
      EXPECT_EQ(khtest::readFile(dir), "planted");
    }
  }
}

// A directory link in place of the directory: it goes, its target stays.
TEST(SecureDir, LinkInTheWayIsRemovedNotItsTarget) {
  TempDir root("sec");
  const std::string target = root / "elsewhere";
  ASSERT_TRUE(CreateDirectoryW(toWide(target).c_str(), nullptr));
  khtest::writeFile(target + "\\keep.txt", "keep");
  const std::string link = root / "Kestrune";
  SecureSeams seams;
  if (khtest::underWine()) {
    // CreateSymbolicLinkW makes nothing under Wine, but a Unix link shows as a
    // reparse point; and RemoveDirectoryW would empty the target instead, so
    // the link is unlinked the Unix way.
    ASSERT_TRUE(khtest::runUnix(
        "/usr/bin/ln",
        {"-s", khtest::unixPath(target), khtest::unixPath(root.path()) + "/Kestrune"},
        [&] { return exists(link); }));
    seams.removeLinkOrFile = [&](const std::string& p) -> Status {
      EXPECT_EQ(p, link);
      if (!khtest::runUnix("/usr/bin/rm", {khtest::unixPath(root.path()) + "/Kestrune"},
                           [&] { return !exists(link); }))
        return sysError("", ERROR_TIMEOUT);
      return {};
    };
  } else if (!CreateSymbolicLinkW(
                 toWide(link).c_str(), toWide(target).c_str(),
                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no right to create symbolic links";
  }
  auto info = lstatEntry(link);
  ASSERT_TRUE(info && *info) << "the link was not created";
  ASSERT_TRUE(isReparse(link, **info));

  Status s = SecureAdminDir(link, root.path(), seams);
  ASSERT_TRUE(s) << s.error().message();
  auto after = lstatEntry(link);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE(isReparse(link, **after));
  EXPECT_TRUE((*after)->directory());
  EXPECT_TRUE(listDir(link).empty());
  EXPECT_EQ(khtest::readFile(target + "\\keep.txt"), "keep");
}

TEST(SecureDir, FailuresStopTheWalkWithTheirMessages) {
  TempDir root("sec");
  const std::string a = root / "a";
  khtest::writeFile(a, "file");
  SecureSeams seams;
  seams.removeLinkOrFile = [](const std::string&) -> Status {
    return sysError("", ERROR_SHARING_VIOLATION);
  };
  Status s = SecureAdminDir(a + "\\b", root.path(), seams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            fmt::format("删不掉可疑的 {}：{}", a, errorText(ERROR_SHARING_VIOLATION)));
  EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(khtest::readFile(a), "file");

  // An owner that cannot be read is returned unchanged.
  const std::string d = root / "d";
  ASSERT_TRUE(CreateDirectoryW(toWide(d).c_str(), nullptr));
  seams = {};
  seams.ownedByAdmins = [](const std::string&) -> Result<bool> {
    return sysError("", ERROR_ACCESS_DENIED);
  };
  s = SecureAdminDir(d + "\\e", root.path(), seams);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(exists(d + "\\e"));
}

TEST(SecureDir, MkdirAndSetDaclErrors) {
  TempDir root("sec");
  const std::string deep = root / "missing\\x";
  Status s = mkdirSDDL(deep, kAdminOnlyCreateSDDL);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("建 {}：{}", deep, errorText(ERROR_PATH_NOT_FOUND)));
  EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_PATH_NOT_FOUND));

  s = mkdirSDDL(root / "x", "D:(nonsense)");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().systemCode());
  EXPECT_FALSE(exists(root / "x"));

  s = SetDirSDDL(root / "absent", kAdminOnlySDDL);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().systemCode());

  s = SetDirSDDL(root.path(), "O:BA");  // a descriptor without a DACL
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_OBJECT_NOT_FOUND));
}

TEST(SecureOwner, TrustedOwnersTable) {
  const std::vector<std::string> self = {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-513"};
  struct Case {
    std::string sid;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-32-544", true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"S-1-5-21-1-2-3-1001", true},  // this process's user
      {"S-1-5-21-1-2-3-513", true},   // this process's default owner
      {"S-1-5-21-1-2-3-1002", false},
      {"S-1-5-32-545", false},  // Users
      {"S-1-1-0", false},       // Everyone
      {"s-1-5-18", false},      // exact comparison
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedOwner(c.sid, self), c.trusted) << c.sid;
}

TEST(SecureOwner, OwnDirectoryIsTrusted) {
  auto self = selfSids();
  ASSERT_TRUE(self);
  ASSERT_EQ(self->size(), 2u);
  for (const auto& s : *self) EXPECT_EQ(s.rfind("S-1-", 0), 0u) << s;
  TempDir root("sec");
  auto owned = ownedByAdmins(root.path());
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_TRUE(*owned);
  auto missing = ownedByAdmins(root / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().systemCode());
}

// What the two descriptors mean for real tokens: full access for an
// administrator, nothing for the same user with Administrators deny-only.
TEST(SecureDescriptor, AdminOnlyMeansAdminOnly) {
  Handle process;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.receive()));
  Handle admin;
  ASSERT_TRUE(DuplicateToken(process.get(), SecurityImpersonation, admin.receive()));
  PSID ba = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &ba));
  LocalMem baOwner(ba);
  SID_AND_ATTRIBUTES deny{ba, 0};
  Handle restricted, restrictedImp;
  ASSERT_TRUE(CreateRestrictedToken(process.get(), 0, 1, &deny, 0, nullptr, 0, nullptr,
                                    restricted.receive()));
  ASSERT_TRUE(DuplicateToken(restricted.get(), SecurityImpersonation, restrictedImp.receive()));

  for (std::string_view sddl : {kAdminOnlySDDL, kAdminOnlyCreateSDDL}) {
    // AccessCheck wants an owner and a group in the descriptor.
    std::string full(sddl);
    if (full.rfind("O:", 0) != 0) full = "O:BA" + full;
    full.insert(4, "G:SY");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(full).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr))
        << full;
    LocalMem sdOwner(sd);
    GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                        FILE_ALL_ACCESS};
    for (auto [token, want] :
         {std::pair{admin.get(), true}, std::pair{restrictedImp.get(), false}}) {
      PRIVILEGE_SET privs{};
      DWORD privLen = sizeof privs, granted = 0;
      BOOL status = FALSE;
      ASSERT_TRUE(
          AccessCheck(sd, token, FILE_ALL_ACCESS, &map, &privs, &privLen, &granted, &status));
      EXPECT_EQ(status != FALSE, want) << full;
      if (want) {
        EXPECT_EQ(granted, static_cast<DWORD>(FILE_ALL_ACCESS));
      }
    }
    // Protected, two entries, both inherited by folders and files.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD rev = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &rev));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    ASSERT_EQ(dacl->AceCount, 2);
    for (WORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    }
  }
}

TEST(SecureEntry, ReparseAndMissing) {
  TempDir root("sec");
  auto missing = lstatEntry(root / "absent");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto dir = lstatEntry(root.path());
  ASSERT_TRUE(dir && *dir);
  EXPECT_TRUE((*dir)->directory());
  EXPECT_FALSE(isReparse(root.path(), **dir));
  if (khtest::underWine()) {
    // /bin is a Unix link on this system; only ever read here.
    auto bin = lstatEntry("Z:\\bin");
    ASSERT_TRUE(bin && *bin);
    EXPECT_TRUE(isReparse("Z:\\bin", **bin));
  }
  // The attribute in the entry's own information is enough.
  EXPECT_TRUE(isReparse(root / "absent", EntryInfo{FILE_ATTRIBUTE_REPARSE_POINT}));
}

TEST(SecureEntry, RemoveLinkOrFileRemovesFilesAndEmptyDirectories) {
  TempDir root("sec");
  khtest::writeFile(root / "f", "x");
  ASSERT_TRUE(CreateDirectoryW(toWide(root / "d").c_str(), nullptr));
  EXPECT_TRUE(removeLinkOrFile(root / "f"));
  EXPECT_TRUE(removeLinkOrFile(root / "d"));
  EXPECT_TRUE(listDir(root.path()).empty());
  Status s = removeLinkOrFile(root / "f");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().systemCode());
}

// A link to a file passes for a plain file under Wine, and opening it opens
// its target: removal checks where each handle really is, and leaves what
// lies outside the tree (with the link) rather than deleting it.
TEST(SecureEntry, RemoveAllNeverReachesOutsideItsTree) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  TempDir root("sec"), outside("sec-out");
  const std::string tree = root / "tree", target = outside / "keep.txt";
  ASSERT_TRUE(CreateDirectoryW(toWide(tree).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(toWide(tree + "\\sub").c_str(), nullptr));
  khtest::writeFile(tree + "\\plain.txt", "x");
  khtest::writeFile(target, "keep");
  Status s;
  {
    khtest::UnixLink link(target, tree + "\\sub\\link.txt");
    ASSERT_TRUE(link.made());
    auto info = lstatEntry(tree + "\\sub\\link.txt");
    ASSERT_TRUE(info && *info);
    EXPECT_FALSE(isReparse(tree + "\\sub\\link.txt", **info)) << "Wine shows it as a plain file";
    s = removeAll(tree);
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), tree + "\\sub\\link.txt 是链接，删不了它本身");
  EXPECT_EQ(khtest::readFile(target), "keep");
  EXPECT_FALSE(exists(tree + "\\plain.txt"));
  // With the link gone, the rest goes too.
  EXPECT_TRUE(removeAll(tree));
  EXPECT_FALSE(exists(tree));
}

// Who may change the program's files, its directory or a directory above
// it, read from an owner and the entries of a DACL.
TEST(SecureInstallLocation, WhoElseHoldsARightTable) {
  const std::string self = "S-1-5-21-9-9-9-500", user = "S-1-5-21-9-9-9-1001";
  const std::vector<std::string> trusted = {"S-1-5-18", "S-1-5-32-544",
                                            std::string(kSidTrustedInstaller), self};
  const AceView sy{"S-1-5-18", FILE_ALL_ACCESS}, ba{"S-1-5-32-544", FILE_ALL_ACCESS},
      usersRead{"S-1-5-32-545", 0x1200a9};
  const DWORD program = kProgramWriteRights, ancestor = kAncestorSelfRights | kAncestorChildRights,
              root = kAncestorChildRights;
  struct Case {
    const char* what;
    std::string owner;
    std::optional<std::vector<AceView>> dacl;
    DWORD rights;
    bool others;
  } cases[] = {
      {"the locked program directory", "S-1-5-32-544", {{sy, ba, usersRead}}, program, false},
      {"owned by this administrator", self, {{sy, ba, {self, FILE_ALL_ACCESS}}}, program, false},
      {"owned by a standard user", user, {{sy, ba}}, program, true},
      {"everyone may modify", "S-1-5-32-544", {{sy, ba, {"S-1-1-0", 0x1301ff}}}, program, true},
      {"users may add folders",
       "S-1-5-32-544",
       {{sy, {"S-1-5-32-545", FILE_APPEND_DATA}}},
       program,
       true},
      {"users may delete", "S-1-5-32-544", {{{"S-1-5-32-545", DELETE}}}, program, true},
      {"users may take ownership",
       "S-1-5-32-544",
       {{{"S-1-5-32-545", WRITE_OWNER}}},
       program,
       true},
      {"a user's entry for folders below only",
       "S-1-5-32-544",
       {{sy, {user, FILE_ALL_ACCESS, true, true}}},
       program,
       false},
      {"a denying entry grants nothing",
       "S-1-5-32-544",
       {{sy, {user, FILE_ALL_ACCESS, false}}},
       program,
       false},
      {"owner rights of a trusted owner",
       "S-1-5-32-544",
       {{{"S-1-3-4", FILE_ALL_ACCESS}}},
       program,
       false},
      {"CREATOR OWNER is no one until inherited",
       "S-1-5-32-544",
       {{sy, {"S-1-3-0", FILE_ALL_ACCESS}}},
       program,
       false},
      {"a null DACL", "S-1-5-32-544", std::nullopt, program, true},
      // Above the program: creating entries is fine, replacing is not.
      {"authenticated users create folders in C:\\",
       "S-1-5-18",
       {{sy, ba, {"S-1-5-11", FILE_APPEND_DATA | FILE_WRITE_DATA}}},
       root,
       false},
      {"users may delete children of the root",
       "S-1-5-18",
       {{sy, {"S-1-5-32-545", FILE_DELETE_CHILD}}},
       root,
       true},
      {"users may delete a directory above",
       "S-1-5-18",
       {{sy, {"S-1-5-32-545", DELETE}}},
       ancestor,
       true},
      {"users may re-permission a directory above",
       "S-1-5-18",
       {{sy, {"S-1-5-32-545", WRITE_DAC}}},
       ancestor,
       true},
      {"users may write into a directory above",
       "S-1-5-18",
       {{sy, {"S-1-5-32-545", FILE_WRITE_DATA | FILE_APPEND_DATA}}},
       ancestor,
       false},
      {"a directory above owned by a standard user", user, {{sy}}, ancestor, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(othersHold(c.owner, c.dacl, c.rights, trusted), c.others) << c.what;

  auto mine = installTrustees();
  ASSERT_TRUE(mine);
  auto self2 = selfSids();
  ASSERT_TRUE(self2);
  EXPECT_EQ(*mine, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544",
                                             std::string(kSidTrustedInstaller), self2->front()}));
}

// The walk above the program directory: deleting, renaming or
// re-permissioning a directory on the way lets its holder swap what lies
// below, so a level below the volume root that grants WRITE_DAC,
// WRITE_OWNER or DELETE to others is refused. The root itself cannot be
// deleted or renamed, and every Windows volume grants such rights there to
// no one but whose root it is: only deleting its children counts. Wine
// keeps none of these entries, so the descriptors are given.
TEST(SecureInstallLocation, RightsOnTheWayUpTable) {
  const std::string dir = "C:\\kh-loc\\a\\prog", exe = dir + "\\kestrune-helper.exe";
  const std::vector<std::string> trusted = {"S-1-5-18", "S-1-5-32-544"};
  const AceView sy{"S-1-5-18", FILE_ALL_ACCESS}, ba{"S-1-5-32-544", FILE_ALL_ACCESS};
  struct Case {
    std::string level;  // the one directory that grants Users mask
    DWORD mask;
    std::string below;  // where the walk stops: "" when it does not
  } cases[] = {
      {"C:\\kh-loc\\a", WRITE_DAC, dir},
      {"C:\\kh-loc\\a", WRITE_OWNER, dir},
      {"C:\\kh-loc\\a", DELETE, dir},
      {"C:\\kh-loc", WRITE_DAC, "C:\\kh-loc\\a"},
      {"C:\\kh-loc", DELETE, "C:\\kh-loc\\a"},
      {"C:\\kh-loc", FILE_DELETE_CHILD, "C:\\kh-loc\\a"},
      {"C:\\kh-loc", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, ""},
      {"C:\\", WRITE_DAC, ""},
      {"C:\\", WRITE_OWNER, ""},
      {"C:\\", DELETE, ""},
      {"C:\\", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, ""},
      {"C:\\", FILE_DELETE_CHILD, "C:\\kh-loc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:#x}", c.level, c.mask));
    std::vector<std::string> read;
    auto fake = [&](const std::string& path) -> Result<Descriptor> {
      read.push_back(path);
      Descriptor d{"S-1-5-32-544", std::vector<AceView>{sy, ba}};
      if (SamePath(path, c.level)) d.dacl->push_back({"S-1-5-32-545", c.mask});
      return d;
    };
    auto found = FindUnsafePlace(dir, {exe}, trusted, fake);
    ASSERT_TRUE(found) << found.error().message();
    if (c.below.empty()) {
      EXPECT_FALSE(*found) << (*found)->path;
      EXPECT_EQ(read, (std::vector<std::string>{dir, exe, "C:\\kh-loc\\a", "C:\\kh-loc", "C:\\"}));
    } else {
      ASSERT_TRUE(*found);
      EXPECT_TRUE(SamePath((*found)->path, c.level)) << (*found)->path;
      EXPECT_EQ((*found)->below, c.below);
      EXPECT_EQ((*found)->holder.sid, "S-1-5-32-545");
      EXPECT_EQ((*found)->holder.mask, c.mask);
    }
  }
  // A descriptor that cannot be read stops the walk with its error.
  auto failed =
      FindUnsafePlace(dir, {exe}, trusted, [](const std::string& path) -> Result<Descriptor> {
        if (path == "C:\\kh-loc") return Error("读不了 C:\\kh-loc 的权限：拒绝访问。");
        return Descriptor{"S-1-5-32-544", std::vector<AceView>{}};
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "读不了 C:\\kh-loc 的权限：拒绝访问。");
}

// Only a local fixed volume keeps owners and DACLs this machine decides:
// on a share or a stick they are what the other side says.
TEST(SecureInstallLocation, OnlyALocalFixedVolumeTable) {
  const std::string away =
      "装的位置不安全：{} 不在本机的固定磁盘上（网络共享、网络驱动器和 U "
      "盘上的权限不归这台电脑管）";
  struct Case {
    std::string path;
    UINT type;  // what the volume says it is
    bool ok;
  } cases[] = {
      {"C:\\Program Files\\Kestrune", DRIVE_FIXED, true},
      {"C:\\Program Files\\Kestrune", DRIVE_REMOTE, false},
      {"C:\\Program Files\\Kestrune", DRIVE_REMOVABLE, false},
      {"C:\\Program Files\\Kestrune", DRIVE_CDROM, false},
      {"C:\\Program Files\\Kestrune", DRIVE_RAMDISK, false},
      {"C:\\Program Files\\Kestrune", DRIVE_UNKNOWN, false},
      {"C:\\Program Files\\Kestrune", DRIVE_NO_ROOT_DIR, false},
      // A share, and a mapped drive as its final path names it: whatever
      // the kind is said to be.
      {"\\\\server\\share\\Kestrune", DRIVE_FIXED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.type));
    std::vector<std::string> roots;
    Status st = RequireLocalFixedVolume(c.path, [&](const std::string& root) {
      roots.push_back(root);
      return c.type;
    });
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), fmt::format(fmt::runtime(away), c.path));
    }
    if (!c.path.starts_with("\\\\")) {
      EXPECT_EQ(roots, (std::vector<std::string>{"C:\\"}));
    }
  }
  // The real volume this test runs from.
  TempDir tmp("fixed");
  Status st = RequireLocalFixedVolume(tmp.path());
  EXPECT_TRUE(st) << st.error().message();
  // The install's check refuses a share before it reads anything there.
  const std::string share = "\\\\kh-no-such-server\\share\\Kestrune";
  st = CheckInstallLocation(share, {share + "\\kestrune-helper.exe"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format(fmt::runtime(away), share));
}

TEST(SecureLocations, Table) {
  struct Case {
    std::string api, env, want;
  } sys[] = {
      {"C:\\windows\\system32", "D:\\Other", "C:\\windows\\system32"},
      {"", "", "C:\\Windows\\System32"},
      {"", "D:\\Win\\", "D:\\Win\\System32"},
  };
  for (const auto& c : sys) EXPECT_EQ(systemDirFrom(c.api, c.env), c.want);
  Case data[] = {
      {"C:\\ProgramData", "D:\\Data", "C:\\ProgramData"},
      {"", "D:\\Data", "D:\\Data"},
      {"", "", "C:\\ProgramData"},
  };
  for (const auto& c : data) EXPECT_EQ(programDataFrom(c.api, c.env), c.want);

  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  EXPECT_EQ(SystemDir(), fromWide(std::wstring_view(buf, n)));
  if (khtest::underWine()) {
    EXPECT_TRUE(equalFold(ProgramDataDir(), "C:\\ProgramData"));
  }
  EXPECT_FALSE(ProgramDataDir().empty());
}

}  // namespace
}  // namespace kh::winsys
