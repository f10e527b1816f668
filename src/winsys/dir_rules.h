// Read-only checks of the two directories LocalSystem trusts: the data
// directory must be as SecureAdminDir leaves it, and no one but SYSTEM,
// Administrators and TrustedInstaller may change the program directory, the
// programs in it, or the way to it. Nothing here changes anything.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winsys/secure.h"

namespace kh::winsys {

// Whom the rules trust: SYSTEM, Administrators and TrustedInstaller, and
// this process's own account when it runs as an administrator (elevated),
// as the install commands do.
struct Trusted {
  std::vector<std::string> sids;
  bool has(std::string_view sid) const;
};
Trusted TrustedForRules();

// The data directory: a real directory (no link), a trusted owner, and
// nothing at all granted to anyone else. The first rule broken, in words.
// A directory whose permissions this account may not read passes: that is
// what an ordinary user sees of one that is kept right; any other failure
// to read them fails. read reads the descriptor (a test's stand-in for
// failures the system does not show at will).
using DescriptorReader = std::function<Result<Descriptor>(const std::string& path)>;
Status CheckAdminOnlyDir(const std::string& dir, const Trusted& trusted,
                         const DescriptorReader& read = readDescriptor);

// The program directory and the given files in it (missing ones are left
// to their own checks) grant no one else a right to write, append, add
// entries, delete, delete children, change the DACL or take ownership; and
// no directory above it, up to the volume root, lets anyone else delete,
// rename or re-permission the directory below it. Owners must be trusted,
// since an owner may always rewrite the DACL.
Status CheckProgramDir(const std::string& dir, const std::vector<std::string>& files,
                       const Trusted& trusted);

}  // namespace kh::winsys
