// The run command's Windows host: under the service control manager or,
// from a console, until Ctrl+C.
#include "cmd/run_windows.h"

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
Result<std::unique_ptr<winsys::PipeListener>> listenPipe(const std::string& name) {
  LoadedSettings loaded = loadSettings(defaultPaths().settings);
  if (!loaded.status)
    logf("读不了 helper.json：{}（只给管理员用）", loaded.status.error().message());
  auto sddl =
      winsys::PipeSDDL(loaded.settings.allowSIDs, [](const std::string& line) { logLine(line); });
  if (!sddl) return sddl.error();
  return winsys::ListenPipe(name, *sddl);
}

// prepared is what prepareInstalledRun left: under the service manager a
// data directory that could not be secured ends the run.
Status runService(const Status& prepared, const ServeFn& run) {
  bool service = winsys::IsService();
  if (!prepared) {
    logf("{}", prepared.error().message());
    if (service) return prepared;
  }
  if (Status st = winsys::KillChildrenWithMe(); !st)
    logf("作业对象：{}（helper 被强杀时 sing-box 不会跟着停）", st.error().message());
  auto removeRule = [] { platformCoreSystem()->cleanNetwork(logText); };
  if (service) {
    return winsys::RunAsService(
        "KestruneHelper",
        [&](const std::shared_ptr<Event>& stop) {
          Status st = run(stop);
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
  const std::string dataDir = helperDataDir();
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
  if (Status st = winsys::SecureAdminDir(helperDataDir(), winsys::ProgramDataDir()); !st)
    return st.error().wrap("设运行目录权限失败：");
  if (winsys::IsService()) (void)redirectLog(defaultLogPath());
  platformCoreSystem()->cleanNetwork(logText);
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

namespace {

class WinRunHost final : public RunHost {
 public:
  Status prepare(std::string_view program) override { return prepareInstalledRun(program); }
  bool preparedMustHold() override { return winsys::IsService(); }
  Status checkSingBox(const std::string& path) override {
    if (!isAbsWindowsPath(path)) return Error("--singbox 要写绝对路径：" + path);
    DWORD attrs = GetFileAttributesW(winsys::toWide(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return Error("找不到 sing-box：" + path);
    return {};
  }
  Status makeStateDir(const std::string& stateDir) override { return kh::makeStateDir(stateDir); }
  std::shared_ptr<CoreSystem> coreSystem() override { return platformCoreSystem(); }
  Result<std::unique_ptr<Listener>> listen(const std::string& endpoint) override {
    auto l = listenPipe(endpoint);
    if (!l) return l.error();
    return std::unique_ptr<Listener>(std::move(*l));
  }
  PeerOutcome callerOf(Stream& conn) override { return pipeCallerOf(conn); }
  PeerOutcome peerOf(Stream& conn) override { return pipePeerOf(conn); }
  int64_t pid() override { return GetCurrentProcessId(); }
  Status host(const Status& prepared, const ServeFn& serve) override {
    return runService(prepared, serve);
  }
};

}  // namespace

std::unique_ptr<RunHost> platformRunHost() { return std::make_unique<WinRunHost>(); }

}  // namespace kh
