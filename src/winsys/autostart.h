// The App's start at logon: a value under the current user's Run key and the
// approval state Windows keeps for it beside.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

struct AutostartState {
  bool present = false;
  std::string command;  // as stored, variables unexpanded
  bool disabled = false;
};

// The Run value of that name under HKEY_CURRENT_USER. A missing key or value
// is not present, not an error; a value that is not a string is.
Result<AutostartState> AutostartStatus(std::string_view name);

// On: sets the Run value to command (REG_SZ); off: deletes it. Either way the
// approval value is deleted, so switching on also lifts a disabled state and
// switching off leaves nothing behind.
Status SetAutostart(std::string_view name, std::string_view command, bool on);

}  // namespace kh::winsys
