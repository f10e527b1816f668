// Removal of the Windows Firewall rule that sing-box's TUN support leaves
// behind. Rules are only ever deleted here, never created.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh::winsys {

inline constexpr std::chrono::milliseconds kNetshLimit{15000};

// "sing-tun (" + the absolute path of exe + ")", the name sing-box gives
// the rule; exe unchanged when it cannot be made absolute.
std::string SingTunRuleName(std::string_view exe);

// netsh.exe in the system directory, by absolute path.
std::string netshPath();

// The error of an external command: the underlying error's text, and when
// the command printed something, "：" and that output trimmed. The
// underlying error stays the cause.
Error cmdError(const Error& err, std::string_view output);

// Deletes the rule by name with netsh: true when one was deleted, false
// when none matched (netsh exits 1); any other end (exit code, the kill at
// the time limit, a failed start) is a cmdError. netsh and limit are seams
// for tests; the program uses the defaults.
Result<bool> DeleteFirewallRule(std::string_view name, const std::string& netsh = netshPath(),
                                std::chrono::milliseconds limit = kNetshLimit);

}  // namespace kh::winsys
