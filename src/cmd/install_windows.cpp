// install, allow, uninstall and repair: the service's life as the installer
// and the App see it.
#include "cmd/install_windows.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/options.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/install.h"
#include "cmd/paths.h"
#include "cmd/run.h"
#include "core/core.h"
#include "core/core_windows.h"
#include "service/settings.h"
#include "winsys/firewall.h"
#include "winsys/known_paths.h"
#include "winsys/peer.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/secure.h"
#include "winsys/service.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kServiceName = "KestruneHelper";
constexpr std::string_view kDisplayName = "Kestrune 后台服务";
constexpr std::string_view kDescription =
    "Kestrune 用它接管全局连接（TUN）：只按 Kestrune App 给的配置启动、停止 Kestrune "
    "自带的连接内核。";
constexpr std::string_view kNeedAdmin = "要用管理员身份跑";

bool elevated(const AdminSeams& seams) {
  return seams.elevated ? seams.elevated() : winsys::IsElevated();
}

// Where this program really is. The service is registered, and repair
// elevates, by this path: a path through a directory link (a junction any
// user can make) could be pointed at another program once it is trusted.
Result<std::string> programPath(const AdminSeams& seams) {
  auto startedAs = seams.startedAs ? seams.startedAs() : winsys::ExePath();
  if (!startedAs) return startedAs.error();
  return winsys::ResolvedPath(*startedAs);
}

bool isFile(const std::string& path) {
  const DWORD a = GetFileAttributesW(winsys::toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

void logText(const std::string& line) { logLine(line); }

// The pipe answers once the service listens. Only the service's own process
// counts: another that took the name would talk to the App in its place.
Status pipeAnswers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto conn = winsys::DialPipe(kDefaultPipeName, 3s)) {
      ULONG server = 0;
      const bool known = GetNamedPipeServerProcessId((*conn)->handle(), &server);
      const DWORD err = GetLastError();
      (void)(*conn)->close();
      if (!known) return winsys::sysError("GetNamedPipeServerProcessId：", err);
      auto service = winsys::ServiceProcessId(std::string(kServiceName));
      if (!service) return service.error();
      if (server != *service) return Error(fmt::format("管道被别的进程占着（pid {}）", server));
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("服务起来了但 10 秒内管道连不上，看 " + defaultLogPath());
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

Status installWith(const Args& args, Streams& io, const AdminSeams& seams) {
  OptionSet opts("install", io.err);
  opts.addBool("allow-session-user", false,
               "允许发起安装的那个登录用户（安装程序所在会话里登录的人）")
      .addList("allow-sid", {}, "另外允许的用户 SID（可以写多次）");
  if (Status st = opts.parseAll(args); !st) return st;
  if (!elevated(seams)) return Error(std::string(kNeedAdmin));

  auto exe = programPath(seams);
  if (!exe) return exe.error();
  const std::string programDir = parentDir(*exe);
  const std::string singBox = programDir + "\\sing-box.exe";
  if (!isFile(singBox)) return Error("找不到 sing-box：" + singBox);
  // LocalSystem will run these two files: nobody but administrators may be
  // able to change them, their directory or where it lies.
  if (Status st = winsys::CheckInstallLocation(programDir, {*exe, singBox}); !st) return st;
  if (Status st = winsys::LockProgramDir(programDir, kProgramDirSDDL, {*exe, singBox}); !st)
    return st.error().wrap("设程序目录权限：");
  if (Status st = winsys::SecureAdminDir(helperDataDir(), winsys::ProgramDataDir()); !st)
    return st.error().wrap("设运行目录权限：");

  const std::string settingsPath = defaultPaths().settings;
  auto loaded = loadInstallBase(settingsPath);
  if (!loaded) return loaded.error();
  InstallBase& base = *loaded;
  Settings& settings = base.settings;
  if (opts.getBool("allow-session-user")) {
    auto user = winsys::SessionUserSID(winsys::CurrentSessionID());
    if (!user) {
      io.err("记不下发起安装的用户： " + user.error().message() + "\n");
    } else {
      settings.addSID(user->sid);
      io.out(fmt::format("允许 {}（{}）\n", user->account, user->sid));
    }
  }
  if (Status st = addAllowSids(settings, opts.getList("allow-sid"), winsys::CanonicalSid); !st)
    return st;
  settings.installedAt = nowStamp();
  settings.version = std::string(kVersion);
  if (base.corrupt) keepCorrupt(settingsPath, *base.corrupt, io.err);
  if (Status st = settings.save(settingsPath); !st) return st;

  if (Status st =
          winsys::InstallService(logText, std::string(kServiceName), std::string(kDisplayName),
                                 std::string(kDescription), *exe, {"run"});
      !st)
    return st;

  if (Status st = pipeAnswers(10s); !st) return st;
  io.out(fmt::format("装好了：服务 {} 在跑，{}，允许 {}，sing-box {}\n", kServiceName,
                     kDefaultPipeName, allowListText(settings.allowSIDs), singBoxVersion(singBox)));
  return {};
}

Status allowWith(const Args& args, Streams& io, const AdminSeams& seams) {
  OptionSet opts("allow", io.err);
  opts.addList("sid", {}, "允许的用户 SID（可以写多次）");
  if (Status st = opts.parseAll(args); !st) return st;
  const auto& sids = opts.getList("sid");
  if (sids.empty()) return Error("要写 --sid");
  Args install;
  for (const auto& sid : sids) {
    install.push_back("--allow-sid");
    install.push_back(sid);
  }
  return installWith(install, io, seams);
}

Status uninstallWith(const Args& args, Streams& io, const AdminSeams& seams) {
  if (Status st = takeNoArguments("uninstall", args, io); !st) return st;
  if (!elevated(seams)) return Error(std::string(kNeedAdmin));
  std::vector<std::string> removed;

  auto service = winsys::RemoveService(std::string(kServiceName), logText);
  if (!service)
    io.err("删服务： " + service.error().message() + "\n");
  else if (*service)
    removed.push_back("服务 " + std::string(kServiceName));

  const std::string singBox = installedSingBox();
  for (int pid : singBoxPIDs(singBox)) {
    (void)winsys::Interrupt(pid);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (winsys::ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    if (winsys::ProcessAlive(pid)) (void)winsys::KillProcess(pid, 1);
    removed.push_back(fmt::format("sing-box 进程 {}", pid));
  }

  const std::string rule = winsys::SingTunRuleName(singBox);
  auto deleted = winsys::DeleteFirewallRule(rule);
  if (!deleted)
    io.err("删防火墙规则： " + deleted.error().message() + "\n");
  else if (*deleted)
    removed.push_back("防火墙规则「" + rule + "」");

  const std::string dataDir = helperDataDir();
  auto entry = winsys::lstatEntry(dataDir);
  if (entry && *entry) {
    if (Status st = removeAll(dataDir); !st)
      io.err("删运行目录： " + st.error().message() + "\n");
    else
      removed.push_back(dataDir);
  }

  for (const auto& what : removed) io.out("删了 " + what + "\n");
  return {};
}

Status repairWith(const Args& args, Streams& io, const AdminSeams& seams) {
  if (Status st = takeNoArguments("repair", args, io); !st) return st;
  auto exe = programPath(seams);
  if (!exe) return exe.error();
  auto code = winsys::RunElevated(*exe, "install --allow-session-user", 180s, seams.shellExecute);
  json::Writer w;
  w.beginObject();
  Status result;
  if (!code && winsys::isCancelled(code.error())) {
    w.key("cancelled").boolean(true);
    result = ctlExit(3);
  } else if (!code) {
    w.key("error").string(code.error().message());
    result = ctlExit(1);
  } else if (*code != 0) {
    w.key("error").string(
        fmt::format("安装后台服务失败（退出码 {}），看 {}", *code, defaultLogPath()));
    result = ctlExit(1);
  }
  w.key("ok").boolean(result.has_value());
  w.endObject();
  printJSON(io, w);
  return result;
}

Status winInstall(std::string_view, const Args& args, Streams& io) {
  return installWith(args, io, {});
}
Status winAllow(std::string_view, const Args& args, Streams& io) { return allowWith(args, io, {}); }
Status winUninstall(std::string_view, const Args& args, Streams& io) {
  return uninstallWith(args, io, {});
}
Status winRepair(std::string_view, const Args& args, Streams& io) {
  return repairWith(args, io, {});
}

}  // namespace kh
