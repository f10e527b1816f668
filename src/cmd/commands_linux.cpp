// The Linux table of platform commands: the one place a command is added.
#include <string>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/doctor_linux.h"
#include "cmd/install_linux.h"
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
    {"install", linInstall},
    {"allow", linAllow},
    {"uninstall", linUninstall},
    {"autostart", winAutostart},
    {"whoami", winWhoami},
    {"netwatch", winNetwatch},
    {"doctor", linuxDoctor},
};
// clang-format on

// The commands of the Windows program that this one does not have.
constexpr std::string_view kWindowsOnly[] = {
    "protect",
    "unprotect",
    "sysproxy",
    "repair",
};

}  // namespace

std::string platformUsage() {
  static constexpr std::string_view kUsage =
      "\n"
      "  管理员（App 的安装包用 sudo 或 pkexec 调）：\n"
      "  kestrune-helper install [--root 目录]                     装 / 更新 "
      "systemd 服务 kestrune-helper.service 并启动（允许用 sudo / pkexec 调它的用户）\n"
      "  kestrune-helper uninstall [--root 目录]                   "
      "停服务、删服务、删 /var/lib/kestrune 和 /run/kestrune，还有安装时建的用户和组\n"
      "  kestrune-helper allow --uid 用户 | --group 组 [--remove]   "
      "再加（或去掉）能用的用户和组\n"
      "\n"
      "  普通用户（App 调）：\n"
      "  kestrune-helper autostart on --exe /…/kestrune [--arg --autostart] | off | status\n"
      "  kestrune-helper netwatch [--once]                                   默认网络（不算我们的 "
      "TUN）一变就打一行 JSON；标准输入关了就退\n"
      "  kestrune-helper whoami                                              "
      "这个进程的用户、组、会话\n"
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
