#include "cmd/run.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/options.h"
#include "cmd/paths.h"
#include "service/methods.h"
#include "service/settings.h"
#include "wire/logring.h"
#include "wire/singbox.h"
#include "wire/version.h"

namespace kh {

namespace {

void logText(std::string_view line) { logLine(line); }

}  // namespace

Status cmdRun(std::string_view program, const Args& args, Streams& io) {
  std::unique_ptr<RunHost> host = platformRunHost();
  return runWith(*host, program, args, io);
}

Status runWith(RunHost& host, std::string_view program, const Args& args, Streams& io) {
  // First of all, before the options are read: a log redirected under the
  // service manager catches every later line.
  Status prepared = host.prepare(program);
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
  if (!prepared && host.preparedMustHold()) {
    logf("{}", prepared.error().message());
    return prepared;
  }

  if (Status st = host.checkSingBox(paths.singBox); !st) return st;
  if (Status st = host.makeStateDir(paths.stateDir); !st)
    return st.error().wrap("建不了运行目录 " + paths.stateDir + "：");

  auto ring = std::make_shared<LogRing>(4000);
  Core core(paths.singBox, paths.stateDir, ring, unsupportedProxy(), logText, host.coreSystem());
  core.cleanupStale();

  MethodDeps deps;
  deps.core = &core;
  deps.log = ring;
  deps.singbox = {paths.singBox, singBoxVersion(paths.singBox), fileSHA256(paths.singBox)};
  deps.pid = host.pid();

  ServerOptions so;
  so.methods = makeMethods(deps);
  so.callerOf = [&host](Stream& conn) { return host.callerOf(conn); };
  so.peerOf = [&host](Stream& conn) { return host.peerOf(conn); };
  so.allowed = settingsAccess(paths.settings, logText, systemGroupId);
  so.log = logText;
  auto server = NewServer(std::move(so));

  return host.host(prepared, [&](const std::shared_ptr<Event>& stop) -> Status {
    auto listener = host.listen(paths.socket);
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
