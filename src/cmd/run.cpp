// The run command: assembles the service and hosts it under the service
// control manager or, from a console, until Ctrl+C.
#include "cmd/run.h"

#include <windows.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/options.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "cmd/main.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "service/methods.h"
#include "service/server.h"
#include "service/server_windows.h"
#include "service/settings.h"
#include "winsys/elevate.h"
#include "winsys/known_paths.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/secure.h"
#include "winsys/service.h"
#include "winsys/util.h"
#include "wire/logring.h"
#include "wire/singbox.h"

namespace kh {

namespace {

void logText(std::string_view line) { logLine(line); }

bool isAbsWindowsPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The descriptor comes from the default helper.json whatever --settings says:
// that file sits in the administrators-only data directory, so the system's
// own gate never rests on a file another user could edit. --settings only
// narrows it, per connection.
Result<std::unique_ptr<winsys::PipeListener>> listen(const std::string& name) {
  LoadedSettings loaded = loadSettings(defaultPaths().settings);
  if (!loaded.status)
    logf("读不了 helper.json：{}（只给管理员用）", loaded.status.error().message());
  auto sddl =
      winsys::PipeSDDL(loaded.settings.allowSIDs, [](const std::string& line) { logLine(line); });
  if (!sddl) return sddl.error();
  return winsys::ListenPipe(name, *sddl);
}

// The shutdown path of both hosts.
using RunFn = std::function<Status(std::shared_ptr<Event> stop)>;

// prepared is what prepareInstalledRun left: under the service manager a
// data directory that could not be secured ends the run.
Status runService(const Status& prepared, const RunFn& run) {
  bool service = winsys::IsService();
  if (!prepared) {
    logf("{}", prepared.error().message());
    if (service) return prepared;
  }
  if (Status st = winsys::KillChildrenWithMe(); !st)
    logf("作业对象：{}（helper 被强杀时 sing-box 不会跟着停）", st.error().message());
  auto removeRule = [] { platformCoreSystem()->removeSingTunRule(logText); };
  if (service) {
    return winsys::RunAsService(
        "KestruneHelper",
        [&](std::shared_ptr<Event> stop) {
          Status st = run(std::move(stop));
          removeRule();
          return st;
        },
        [](const std::string& l) { logLine(l); });
  }
  auto stop = Event::make();
  Status st = withConsoleInterrupt(
      [&] {
        logf("收到 Ctrl+C，收尾退出");
        stop->fire();
      },
      [&] { return run(stop); });
  removeRule();
  return st;
}

// The run directory and the Core's below it. Inside the data directory each
// level is made like the data directory itself and never reached through a
// link; elsewhere (given with --state) it is only created.
Status makeStateDir(const std::string& stateDir) {
  const std::string dataDir = winDataDir();
  if (!levelsBelow(stateDir, dataDir)) return makeDirs(stateDir);
  return winsys::SecureAdminDir(joinPath(stateDir, "core"), dataDir);
}

}  // namespace

Status redirectLog(const std::string& path) {
  std::wstring wpath = winsys::toWide(path);
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &info)) {
    uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kLogRotateSize)
      MoveFileExW(wpath.c_str(), winsys::toWide(path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  auto open = [&](DWORD disposition) {
    return winsys::Handle(CreateFileW(
        wpath.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  winsys::Handle h = open(OPEN_ALWAYS);
  if (!h) return winsys::lastError("打开日志 " + path + "：");
  if (!winsys::regularFileAt(h.get(), path)) {
    // A link or a second name of some other file: LocalSystem would append
    // to whatever it leads to. It goes aside, as itself, for a new file;
    // one whose handle is not the entry (a file system that opens a link's
    // target) cannot be moved as itself and is left alone.
    auto want = winsys::expectedFinalPath(path);
    auto at = winsys::finalPath(h.get());
    if (!want || !at || !winsys::pathWithin(*at, *want) || at->size() != want->size())
      return Error("挪不开 " + path + "：它是链接");
    h.reset();
    const std::string aside = winsys::asideName(path);
    if (!MoveFileExW(wpath.c_str(), winsys::toWide(aside).c_str(), 0))
      return winsys::lastError("挪不开 " + path + "：");
    h = open(CREATE_NEW);
    if (!h) return winsys::lastError("打开日志 " + path + "：");
    if (Status st = winsys::regularFileAt(h.get(), path); !st) return st;
  }
  // The handle becomes the process's standard error for good.
  SetStdHandle(STD_ERROR_HANDLE, h.release());
  return {};
}

Status prepareInstalledRun(std::string_view program) {
  std::string name = baseName(program);
  if (!equalFold(name, "kestrune-helper.exe") && !equalFold(name, "kestrune-helper")) return {};
  if (!winsys::IsElevated()) return {};
  if (Status st = winsys::SecureAdminDir(winDataDir(), winsys::ProgramDataDir()); !st)
    return st.error().wrap("设运行目录权限失败：");
  if (winsys::IsService()) (void)redirectLog(defaultLogPath());
  platformCoreSystem()->removeSingTunRule(logText);
  return {};
}

Status withConsoleInterrupt(const std::function<void()>& onInterrupt,
                            const std::function<Status()>& body) {
  // The system calls the handler on a thread of its own, so the first
  // interrupt is acted on right there: no waiting thread for the whole run.
  struct Slot {
    std::mutex mu;
    const std::function<void()>* act = nullptr;
  };
  static Slot slot;
  {
    std::lock_guard lock(slot.mu);
    slot.act = &onInterrupt;
  }
  auto handler = [](DWORD type) -> BOOL {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(slot.mu);
    if (const auto* act = std::exchange(slot.act, nullptr)) (*act)();
    return TRUE;
  };
  SetConsoleCtrlHandler(handler, TRUE);
  Status st = body();
  SetConsoleCtrlHandler(handler, FALSE);
  std::lock_guard lock(slot.mu);
  slot.act = nullptr;
  return st;
}

std::string singBoxVersion(const std::string& path) {
  winsys::Command cmd;
  cmd.path = path;
  cmd.args = {"version"};
  auto done = winsys::RunCollect(cmd, std::chrono::seconds(5));
  if (!done || !done->status()) return "";
  return versionFromOutput(done->output);
}

Status cmdRun(std::string_view program, const Args& args, Streams& io) {
  // First of all, before the options are read: a log redirected under the
  // service manager catches every later line.
  const Status prepared = prepareInstalledRun(program);
  Paths paths = defaultPaths();
  OptionSet opts("run", io.err);
  opts.addString("socket", paths.socket, "监听的 Unix 套接字 / 命名管道")
      .addString("singbox", paths.singBox, "安装包带的 sing-box")
      .addString("state", paths.stateDir, "运行目录（只有管理员能读）")
      .addString("settings", paths.settings, "helper.json（谁能用）");
  if (Status st = opts.parseAll(args); !st) return st;
  paths.socket = opts.getString("socket");
  paths.singBox = opts.getString("singbox");
  paths.stateDir = opts.getString("state");
  paths.settings = opts.getString("settings");

  // A data directory that could not be secured holds nothing the service
  // may touch: under the service manager it ends here, before any file work.
  if (!prepared && winsys::IsService()) return runService(prepared, {});

  if (!isAbsWindowsPath(paths.singBox)) return Error("--singbox 要写绝对路径：" + paths.singBox);
  DWORD attrs = GetFileAttributesW(winsys::toWide(paths.singBox).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return Error("找不到 sing-box：" + paths.singBox);
  if (Status st = makeStateDir(paths.stateDir); !st)
    return st.error().wrap("建不了运行目录 " + paths.stateDir + "：");

  auto ring = std::make_shared<LogRing>(4000);
  Core core(paths.singBox, paths.stateDir, ring, unsupportedProxy(), logText, platformCoreSystem());
  core.cleanupStale();

  MethodDeps deps;
  deps.core = &core;
  deps.log = ring;
  deps.singbox = {paths.singBox, singBoxVersion(paths.singBox), fileSHA256(paths.singBox)};
  deps.pid = GetCurrentProcessId();

  ServerOptions so;
  so.methods = makeMethods(deps);
  so.callerOf = [](Stream& conn) { return pipeCallerOf(conn); };
  so.peerOf = [](Stream& conn) { return pipePeerOf(conn); };
  so.allowed = settingsAccess(paths.settings, logText, systemGroupId);
  so.log = logText;
  auto server = NewServer(std::move(so));

  return runService(prepared, [&](const std::shared_ptr<Event>& stop) -> Status {
    auto listener = listen(paths.socket);
    if (!listener) return listener.error().wrap("监听 " + paths.socket + " 失败：");
    logf("kestrune-helper {} 起来了：{}，sing-box {}（{}）", kVersion, paths.socket,
         deps.singbox.version, paths.singBox);
    if (Status st = server->start(**listener); !st) return st;
    Event::waitAny({server->served().get(), stop.get()}, std::chrono::hours(24 * 365 * 100));
    server->stop();
    // No request may reach the Core once the final stop begins: a start on
    // a connection still held open would launch a child nobody stops.
    server->shutdown();
    core.Stop(std::chrono::seconds(3), "helper 退出");
    logf("kestrune-helper 退出");
    return {};
  });
}

}  // namespace kh
