// The Linux table of platform commands: the one place a command is added.
#include <string>
#include <string_view>

#include "cmd/doctor_linux.h"
#include "cmd/main.h"

namespace kh {
namespace {

// The word is passed on for handlers that serve more than one.
using Handler = Status (*)(std::string_view word, const Args&, Streams&);

struct Entry {
  std::string_view word;
  Handler handler;
};

// Only commands that exist are listed; other words fall through to usage.
// One line a command.
// clang-format off
constexpr Entry kTable[] = {
    {"doctor", linuxDoctor},
};
// clang-format on

// The commands of the Windows program that this one does not have.
constexpr std::string_view kWindowsOnly[] = {
    "autostart", "protect", "unprotect", "whoami",    "netwatch",
    "sysproxy",  "install", "allow",     "uninstall", "repair",
};

}  // namespace

std::string platformUsage() {
  static constexpr std::string_view kUsage =
      "\n"
      "  普通用户（App 调）：\n"
      "  kestrune-helper doctor [--json]                                     "
      "连不上时从头查一遍：服务、套接字、权限、sing-box、网络\n";
  return std::string(kUsage);
}

std::string unavailableNote(std::string_view word) {
  for (std::string_view w : kWindowsOnly)
    if (w == word) return std::string(word) + " 只在 Windows 上有";
  return {};
}

PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io) {
  for (const Entry& e : kTable)
    if (e.handler && e.word == word) return {true, e.handler(word, args, io)};
  return {};
}

}  // namespace kh
