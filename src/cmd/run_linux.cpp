// The run command's Linux host: from a terminal or a service manager, until
// SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "cmd/run.h"
#include "core/core.h"
#include "core/core_linux.h"
#include "linsys/notify.h"
#include "linsys/process.h"
#include "linsys/signals.h"
#include "linsys/socket.h"
#include "linsys/users.h"
#include "service/server_linux.h"
#include "wire/singbox.h"

namespace kh {
namespace {

void logText(std::string_view line) { logLine(line); }

void notify(std::string_view state) {
  if (Status st = linsys::NotifyServiceManager(state); !st)
    logf("告诉 systemd {} 失败：{}", state, st.error().message());
}

class LinuxRunHost final : public RunHost {
 public:
  Status prepare(std::string_view) override {
    // Before any thread starts, so that every thread has them blocked and
    // only the host's waiter takes them. A child starts with none blocked.
    auto s = linsys::StopSignals::Block(false);
    if (!s) return s.error();
    signals_ = std::move(*s);
    // Also before any thread: taking the service manager's socket changes
    // the environment.
    activated_ = linsys::TakeActivatedSocket(linsys::ProcessActivationEnv());
    // A reader of standard error that went away must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    return {};
  }
  bool preparedMustHold() override { return false; }

  Status checkSingBox(const std::string& path) override {
    if (path.empty() || path[0] != '/') return Error("--singbox 要写绝对路径：" + path);
    Result<PathInfo> info = statPath(path);
    if (!info || info->directory) return Error("找不到 sing-box：" + path);
    return {};
  }

  Status makeStateDir(const std::string& stateDir) override {
    if (Status st = makeDirs(stateDir); !st) return st;
    return restrictToOwner(stateDir);
  }

  std::shared_ptr<CoreSystem> coreSystem() override {
    if (!sys_) sys_ = platformCoreSystem();
    return sys_;
  }

  // The service manager's socket as it was passed, when it passed one;
  // endpoint then only names it.
  Result<std::unique_ptr<Listener>> listen(const std::string& endpoint) override {
    if (!activated_) return activated_.error();
    auto l = *activated_ ? linsys::AdoptUnixListener(std::move(**activated_), endpoint)
                         : linsys::ListenServiceSocket(endpoint, kSocketGroup);
    if (!l) return l.error();
    return std::unique_ptr<Listener>(std::move(*l));
  }
  PeerOutcome callerOf(Stream& conn) override { return socketPeerOf(conn); }
  // The kernel's answer does not change with what the caller sends.
  PeerOutcome peerOf(Stream& conn) override { return socketPeerOf(conn); }
  int64_t pid() override { return ::getpid(); }
  void ready() override { notify("READY=1"); }
  void stopping() override { notify("STOPPING=1"); }

  Status host(const Status& prepared, const ServeFn& serve) override {
    if (!prepared) {
      logf("{}", prepared.error().message());
      return prepared;
    }
    auto stop = Event::make();
    std::thread waiter([&] {
      Result<int> sig = signals_->Wait();
      if (sig && *sig > 0) {
        logf("收到 {}，收尾退出", linsys::SignalName(*sig));
        stop->fire();
      }
    });
    Status st = serve(stop);
    signals_->Wake();
    waiter.join();
    coreSystem()->cleanNetwork(logText);
    return st;
  }

 private:
  // The group whose members may open the socket.
  static constexpr const char* kSocketGroup = "kestrune";
  std::unique_ptr<linsys::StopSignals> signals_;
  Result<std::optional<linsys::Fd>> activated_ = std::optional<linsys::Fd>();
  std::shared_ptr<CoreSystem> sys_;
};

}  // namespace

std::unique_ptr<RunHost> platformRunHost() { return std::make_unique<LinuxRunHost>(); }

std::string singBoxVersion(const std::string& path) {
  // Never as root: as sing-box's own user, without its capabilities, or not
  // at all.
  Result<std::optional<linsys::UserEntry>> user = linsys::LookupUser(LinuxCoreOptions{}.user);
  if (!user || !*user) return "";
  linsys::Command cmd;
  cmd.path = path;
  cmd.args = {"version"};
  cmd.env = coreEnv("/");
  cmd.dir = "/";
  cmd.creds.uid = (*user)->uid;
  cmd.creds.gid = (*user)->gid;
  Result<linsys::Completed> done = linsys::RunCollect(cmd, std::chrono::seconds(5), 65536);
  if (!done || !done->status()) return "";
  return versionFromOutput(done->output);
}

}  // namespace kh
