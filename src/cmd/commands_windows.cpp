// The Windows table of platform commands: the one place a command is added.
#include <array>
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

// Only commands that exist are listed; other words fall through to usage.
// One line a command.
// clang-format off
constexpr Entry kTable[] = {
    {"autostart", winAutostart},
    {"protect", winDPAPI},
    {"unprotect", winDPAPI},
    {"whoami", winWhoami},
    {"netwatch", winNetwatch},
    {"sysproxy", winSysproxy},
    {"install", winInstall},
    {"allow", winAllow},
    {"uninstall", winUninstall},
    {"repair", winRepair},
    {"doctor", winDoctor},
};
// clang-format on

}  // namespace

PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io) {
  for (const Entry& e : kTable)
    if (e.handler && e.word == word) return {true, e.handler(word, args, io)};
  return {};
}

}  // namespace kh
