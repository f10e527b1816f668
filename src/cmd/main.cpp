#include "cmd/main.h"

#include "cmd/client.h"
#include "cmd/run.h"

namespace kh {

std::string usageText() {
  // The general part, then the platform part which begins with a line feed.
  static constexpr std::string_view kGeneral =
      "\n"
      "  kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] [--settings 文件]\n"
      "  kestrune-helper version\n"
      "  kestrune-helper ctl 方法 ['JSON 参数'] [--socket 地址]\n";
  static constexpr std::string_view kPlatform =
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
  std::string text = versionLine();
  text += '\n';
  text += kGeneral;
  text += kPlatform;
  return text;
}

int runMain(const Args& argv, Streams& io, const PlatformFn& platform) {
  if (argv.size() < 2) {
    io.err(usageText());
    return 2;
  }
  const std::string& word = argv[1];
  Args rest(argv.begin() + 2, argv.end());
  if (word == "-h" || word == "help" || word == "--help") {
    io.err(usageText());
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    Status st = takeNoArguments("version", rest, io);
    if (st) st = writeResult(io, versionLine() + "\n");
    if (!st) {
      io.err("kestrune-helper: " + st.error().message() + "\n");
      return 1;
    }
    return 0;
  }
  PlatformOutcome outcome;
  if (word == "ctl")
    outcome = {true, cmdCtl(rest, io)};
  else if (word == "run")
    outcome = {true, cmdRun(argv[0], rest, io)};
  else
    outcome = platform(word, rest, io);
  if (!outcome.handled) {
    io.err(usageText());
    return 2;
  }
  if (!outcome.status) {
    io.err("kestrune-helper: " + outcome.status.error().message() + "\n");
    return exitStatusOf(outcome.status.error());
  }
  return 0;
}

}  // namespace kh
