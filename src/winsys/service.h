// The service side of the service control manager: telling whether this
// process is a service, and hosting the run function under the dispatcher.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "winsys/util.h"

namespace kh::winsys {

// The run function gets the stop signal, fired once on Stop or Shutdown.
using RunFunc = std::function<Status(std::shared_ptr<Event> stop)>;
using LogFunc = std::function<void(const std::string&)>;

// True when the service control manager started this process: its parent
// is services.exe in the system directory. Any failure to find out is no.
bool IsService();

// Connects to the service control manager under name and runs the service
// until it stops; the dispatcher's error when the connection fails.
Status RunAsService(const std::string& name, RunFunc run, LogFunc logf);

// What Execute reports to the service control manager; a seam so tests can
// drive the handler without a real manager.
struct ServiceStatusSink {
  // state, accepted controls, wait hint, win32 exit code, service exit code
  std::function<void(unsigned state, unsigned accepts, unsigned waitHint, unsigned win32Exit,
                     unsigned serviceExit)>
      report;
};

// The handler body: runs `run` on its own thread and answers control
// requests (fed through pushControl) until it returns. Returns the
// service-specific exit code (0 or 1).
class ServiceHandler {
 public:
  ServiceHandler(RunFunc run, LogFunc logf, ServiceStatusSink sink);
  unsigned Execute();
  // Called from the control handler's thread.
  void pushControl(unsigned control);

 private:
  RunFunc run_;
  LogFunc logf_;
  ServiceStatusSink sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<unsigned> controls_;
  std::optional<Status> result_;
};

// ---------------------------------------------------------------------------
// The administrative side: install, update, stop and remove a service.

// Who may do what to the service: LocalSystem runs it, Administrators own
// it, interactive users may start it (not stop it), service logon users may
// only look at it.
inline constexpr std::string_view kServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

// Restart after 2, 5 and 10 s; the count starts again after a day.
inline constexpr std::chrono::milliseconds kRestartDelays[] = {std::chrono::milliseconds(2000),
                                                               std::chrono::milliseconds(5000),
                                                               std::chrono::milliseconds(10000)};
inline constexpr std::chrono::seconds kFailureReset{86400};

inline constexpr std::chrono::seconds kStopLimit{20};
inline constexpr std::chrono::seconds kStartLimit{15};
inline constexpr std::chrono::seconds kDeleteLimit{10};

// StartServiceW, tried again (three times in all) while the manager reports
// that it could not create the service's process (ERROR_INTERNAL_ERROR):
// nothing ran, and a moment later it usually can. Otherwise as
// StartServiceW: false with the last error set.
bool StartServiceProcess(SC_HANDLE svc);

// Creates the service (own process, automatic start, normal error control,
// LocalSystem) or updates an existing one in place, keeping what it does
// not set, after stopping it: an old process that will not stop ends the
// installation ("停旧的服务：%w"), or it would go on running the old
// program. Then the access control, the restart actions, the start and the
// wait for RUNNING. "连不上服务管理器（要管理员）：%w", "建服务：%w",
// "更新服务设置：%w", "启动服务：%w", or waitState's error.
Status InstallService(const LogFunc& logf, const std::string& name, const std::string& displayName,
                      const std::string& description, const std::string& exe,
                      const std::vector<std::string>& args);

// Stops and deletes the service and waits until it is gone: false without
// error when there was none. "删服务：%w"; still there after 10 s:
// "服务标了删除，但还没真删掉（重启电脑以后就没了）".
Result<bool> RemoveService(const std::string& name, const LogFunc& logf);

// The process id of the running service name, 0 when it runs no process.
Result<DWORD> ServiceProcessId(const std::string& name);

// Stops a service and waits for STOPPED, then (within the same limit) for
// its process to end. A service still starting is waited for first (it
// takes no stop until it runs); one already stopping is only waited for.
Status stopService(SC_HANDLE svc, std::chrono::milliseconds limit);

// Polls every 150 ms until the service is in state want. Waiting for
// RUNNING ends at once when it stopped: "服务起来又停了（退出码 %d / %d）";
// the limit passed: "等了 %v 服务还是状态 %d".
Status waitState(SC_HANDLE svc, DWORD want, std::chrono::milliseconds limit);

// Replaces the service's DACL with the SDDL's; owner, group and SACL stay.
Status setServiceSDDL(SC_HANDLE svc, std::string_view sddl);

}  // namespace kh::winsys
