// Well-known places of this machine and of this process, each found one way.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

// The Windows system directory; if the system cannot say, %SystemRoot%
// (or C:\Windows) joined with System32.
std::string SystemDir();
// The same choice on given inputs: the API's answer ("" when it failed)
// and the environment's SystemRoot.
std::string systemDirFrom(std::string_view fromApi, std::string_view systemRoot);

// The machine-wide application data directory: the known folder, else
// %ProgramData%, else C:\ProgramData.
std::string ProgramDataDir();
std::string programDataFrom(std::string_view knownFolder, std::string_view env);

// The per-user application data directory as the environment names it
// (LOCALAPPDATA); "" when it is not set.
std::string LocalAppDataDir();
// The user's local application data folder as the shell knows it, whatever
// the environment says; "" when it cannot say.
std::string UserCacheDir();

// This executable's path as the loader knows it.
Result<std::string> ExePath();
// The path with links resolved, in drive-letter (or \\server) form; the
// path as given when it cannot be resolved.
std::string FinalPath(const std::string& path);
// Where the entry at path really is: the final path of a handle opened on
// it, links followed, in drive-letter (or \\server\share) form. Unlike
// FinalPath, an error when the system cannot say.
Result<std::string> ResolvedPath(const std::string& path);
// This executable's path with links resolved, in drive-letter (or \\server)
// form; the loader's path when it cannot be resolved.
Result<std::string> ExeFinalPath();
// The directory of ExeFinalPath(), without a trailing separator.
Result<std::string> ExeDir();

}  // namespace kh::winsys
