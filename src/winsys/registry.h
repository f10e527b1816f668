// Values under the current user's registry hive (HKEY_CURRENT_USER), and
// the one-time command at the next logon (RunOnce). Failures are the
// registry calls' own system errors; a missing key or value is
// ERROR_FILE_NOT_FOUND (see isNotFound).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

inline constexpr std::string_view kRunOnceKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Whether the error is a missing registry key or value.
bool isNotFound(const Error& e);

// A REG_SZ or REG_EXPAND_SZ value (not expanded); another type is an
// error with ERROR_UNSUPPORTED_TYPE.
Result<std::string> readString(std::string_view subkey, std::string_view name);
// Sets a REG_SZ value, creating the key when needed.
Status writeString(std::string_view subkey, std::string_view name, std::string_view value);
// Deletes a value; a missing key or value is no failure.
Status deleteValue(std::string_view subkey, std::string_view name);

Status SetRunOnce(std::string_view name, std::string_view command);
// The command, or "" when there is none.
Result<std::string> RunOnceCommand(std::string_view name);
Status DeleteRunOnce(std::string_view name);

}  // namespace kh::winsys
