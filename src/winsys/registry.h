// Values under a registry key: read with their type, written, deleted. A
// missing key or value is never an error here; callers decide what it means.
// Failures are the system errors of the registry calls, without added text.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

// One value as stored: its type and its bytes exactly as the registry holds
// them (UTF-16 for the string types).
struct RegValue {
  DWORD type = REG_NONE;
  std::string data;
};

// The value, or none when the key or the value does not exist. Opens the key
// with KEY_QUERY_VALUE only.
Result<std::optional<RegValue>> readValue(HKEY root, std::string_view subkey,
                                          std::string_view name);

// A REG_SZ or REG_EXPAND_SZ value as UTF-8, variables left unexpanded and
// trailing zero characters removed; none when the key or value is missing.
// Any other type is wrongTypeError.
Result<std::optional<std::string>> readString(HKEY root, std::string_view subkey,
                                              std::string_view name);

// The error of a value that is not of the type the caller reads
// (ERROR_UNSUPPORTED_TYPE): "注册表值 %q 的类型是 %d，不是字符串".
Error wrongTypeError(std::string_view name, DWORD type);

// The text of a string value as UTF-8; type must be REG_SZ or REG_EXPAND_SZ.
std::string regText(const RegValue& v);

// Creates the key if needed (opened with KEY_SET_VALUE only) and sets the
// value to data as the given type.
Status writeValue(HKEY root, std::string_view subkey, std::string_view name, DWORD type,
                  std::string_view data);
// The same for a REG_SZ value holding text (UTF-8 in, UTF-16 stored with its
// terminating zero).
Status writeString(HKEY root, std::string_view subkey, std::string_view name,
                   std::string_view text);

// Deletes the value. A missing key or value is success.
Status deleteValue(HKEY root, std::string_view subkey, std::string_view name);

// The current user's one-time command at the next logon.
inline constexpr std::string_view kRunOnceKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
Status SetRunOnce(std::string_view name, std::string_view command);
// The command, or "" when there is none.
Result<std::string> RunOnceCommand(std::string_view name);
Status DeleteRunOnce(std::string_view name);

}  // namespace kh::winsys
