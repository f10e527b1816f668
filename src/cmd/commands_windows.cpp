// The Windows table of platform commands: the one place a command is added.
#include <array>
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

std::string platformUsage() {
  static constexpr std::string_view kUsage =
      "\n"
      "  管理员（安装程序调）：\n"
      "  kestrune-helper install [--allow-session-user] [--allow-sid SID]…   装 / 更新 Windows "
      "服务 "
      "KestruneHelper 并启动\n"
      "  kestrune-helper uninstall                                          停服务、删服务、删 "
      "sing-tun 的防火墙规则和 %ProgramData%\\Kestrune\n"
      "  kestrune-helper allow --sid SID                                     "
      "再加一个能用的用户（重启服务）\n"
      "\n"
      "  普通用户（App 调，改的是这个用户自己的设置；结果是一行 JSON）：\n"
      "  kestrune-helper sysproxy set --host 127.0.0.1 --port 端口 [--bypass 'a;b']\n"
      "  kestrune-helper sysproxy restore | status\n"
      "  kestrune-helper sysproxy guard --pid App的进程号        App "
      "没了（崩了、被强关）就把系统代理改回去\n"
      "  kestrune-helper autostart on --exe 'C:\\…\\Kestrune.exe' [--arg --autostart] | off | "
      "status\n"
      "  kestrune-helper protect | unprotect                                 "
      "DPAPI（当前用户）：标准输入一行 base64，标准输出一行 base64\n"
      "  kestrune-helper netwatch [--once]                                   默认网络（不算我们的 "
      "TUN）一变就打一行 JSON；标准输入关了就退\n"
      "  kestrune-helper repair                                              弹一次 UAC 重装 / "
      "修好后台服务（把当前登录的用户加进能用的人）\n"
      "  kestrune-helper whoami                                              这个进程的用户 "
      "SID、会话\n"
      "  kestrune-helper doctor [--json]                                     "
      "连不上时从头查一遍：服务、管道、权限、sing-box、系统代理、网络\n";
  return std::string(kUsage);
}

// Every command of the program is a Windows command.
std::string unavailableNote(std::string_view) { return {}; }

PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io) {
  for (const Entry& e : kTable)
    if (e.handler && e.word == word) return {true, e.handler(word, args, io)};
  return {};
}

}  // namespace kh
