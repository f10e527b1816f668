// The Linux table of platform commands: none yet beyond the general ones.
#include <string>
#include <string_view>

#include "cmd/main.h"

namespace kh {
namespace {

// The commands of the Windows program that this one does not have.
constexpr std::string_view kWindowsOnly[] = {
    "autostart", "protect", "unprotect", "whoami", "netwatch", "sysproxy",
    "install",   "allow",   "uninstall", "repair", "doctor",
};

}  // namespace

std::string platformUsage() { return {}; }

std::string unavailableNote(std::string_view word) {
  for (std::string_view w : kWindowsOnly)
    if (w == word) return std::string(word) + " 只在 Windows 上有";
  return {};
}

PlatformOutcome platformCommand(std::string_view, const Args&, Streams&) { return {}; }

}  // namespace kh
