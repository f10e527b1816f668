// The Linux table of platform commands: the one place a command is added.
#include <string>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/main.h"

namespace kh {
namespace {

// The word is passed on for handlers that serve more than one.
using Handler = Status (*)(std::string_view word, const Args&, Streams&);

struct Entry {
  std::string_view word;
  Handler handler;
};

// One line a command.
// clang-format off
constexpr Entry kTable[] = {
    {"autostart", winAutostart},
    {"whoami", winWhoami},
    {"netwatch", winNetwatch},
};
// clang-format on

// The commands of the Windows program that this one does not have.
constexpr std::string_view kWindowsOnly[] = {
    "protect", "unprotect", "sysproxy", "install", "allow", "uninstall", "repair", "doctor",
};

}  // namespace

std::string platformUsage() {
  static constexpr std::string_view kUsage =
      "\n"
      "  kestrune-helper autostart on --exe /…/kestrune [--arg --autostart] | off | status\n"
      "  kestrune-helper netwatch [--once]                                   默认网络（不算我们的 "
      "TUN）一变就打一行 JSON；标准输入关了就退\n"
      "  kestrune-helper whoami                                              "
      "这个进程的用户、组、会话\n";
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
