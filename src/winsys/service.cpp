#include "winsys/service.h"

#include <windows.h>
// These headers need the Windows types first.
#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <thread>

#include "base/cmdline.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "winsys/known_paths.h"
#include "winsys/proc.h"
#include "winsys/util.h"

namespace kh::winsys {

namespace {

constexpr unsigned kAcceptStopShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

DWORD parentPid() {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  return 0;
}

// The one service this process hosts; the dispatcher's callbacks are plain
// functions, so they find it here.
struct Hosted {
  std::wstring name;
  RunFunc run;
  LogFunc logf;
  SERVICE_STATUS_HANDLE status = nullptr;
  ServiceHandler* handler = nullptr;
  std::mutex mu;
};
Hosted* g_hosted = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID ctx) {
  auto* h = static_cast<Hosted*>(ctx);
  std::lock_guard lock(h->mu);
  if (h->handler) h->handler->pushControl(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Hosted* h = g_hosted;
  h->status = RegisterServiceCtrlHandlerExW(h->name.c_str(), controlHandler, h);
  if (!h->status) {
    if (h->logf) h->logf("RegisterServiceCtrlHandlerEx：" + errorText(GetLastError()));
    return;
  }
  ServiceStatusSink sink{
      [h](unsigned state, unsigned accepts, unsigned hint, unsigned win32, unsigned svc) {
        static DWORD checkPoint = 0;
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = state;
        st.dwControlsAccepted = accepts;
        st.dwWin32ExitCode = win32;
        st.dwServiceSpecificExitCode = svc;
        st.dwWaitHint = hint;
        st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
        SetServiceStatus(h->status, &st);
      }};
  ServiceHandler handler(h->run, h->logf, sink);
  {
    std::lock_guard lock(h->mu);
    h->handler = &handler;
  }
  unsigned code = handler.Execute();
  {
    std::lock_guard lock(h->mu);
    h->handler = nullptr;
  }
  sink.report(SERVICE_STOPPED, 0, 0, code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR, code);
}

}  // namespace

bool IsService() {
  DWORD parent = parentPid();
  if (parent == 0) return false;
  std::string image = ProcessImage(static_cast<int>(parent)).value_or("");
  std::string sys = SystemDir();
  if (image.empty() || sys.empty()) return false;
  return equalFold(image, sys + "\\services.exe");
}

Status RunAsService(const std::string& name, RunFunc run, LogFunc logf) {
  Hosted hosted;
  hosted.name = toWide(name);
  hosted.run = std::move(run);
  hosted.logf = std::move(logf);
  g_hosted = &hosted;
  SERVICE_TABLE_ENTRYW table[] = {{hosted.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = GetLastError();
  g_hosted = nullptr;
  if (!ok) return sysError("StartServiceCtrlDispatcher：", err);
  return {};
}

ServiceHandler::ServiceHandler(RunFunc run, LogFunc logf, ServiceStatusSink sink)
    : run_(std::move(run)), logf_(std::move(logf)), sink_(std::move(sink)) {}

void ServiceHandler::pushControl(unsigned control) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
  }
  cv_.notify_all();
}

unsigned ServiceHandler::Execute() {
  sink_.report(SERVICE_START_PENDING, 0, 0, NO_ERROR, 0);
  auto stop = Event::make();
  std::thread worker([this, stop] {
    Status st = run_(stop);
    {
      std::lock_guard lock(mu_);
      result_ = std::move(st);
    }
    cv_.notify_all();
  });
  sink_.report(SERVICE_RUNNING, kAcceptStopShutdown, 0, NO_ERROR, 0);
  unsigned state = SERVICE_RUNNING;
  unsigned accepts = kAcceptStopShutdown;
  unsigned hint = 0;
  bool stopping = false;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return result_.has_value() || !controls_.empty(); });
    if (result_) break;
    std::vector<unsigned> controls;
    controls.swap(controls_);
    lock.unlock();
    for (unsigned c : controls) {
      if (c == SERVICE_CONTROL_STOP || c == SERVICE_CONTROL_SHUTDOWN) {
        if (stopping) continue;
        stopping = true;
        state = SERVICE_STOP_PENDING;
        hint = 15000;
        sink_.report(state, accepts, hint, NO_ERROR, 0);
        stop->fire();
      } else if (c == SERVICE_CONTROL_INTERROGATE) {
        sink_.report(state, accepts, hint, NO_ERROR, 0);
      }
    }
    lock.lock();
  }
  Status result = *result_;
  lock.unlock();
  worker.join();
  if (result) {
    sink_.report(SERVICE_STOP_PENDING, accepts, 0, NO_ERROR, 0);
    return 0;
  }
  if (logf_) logf_("服务出错退出：" + result.error().message());
  sink_.report(SERVICE_STOP_PENDING, accepts, 0, NO_ERROR, 0);
  return 1;
}

// ---- administration ----

namespace {

void logTo(const LogFunc& logf, const std::string& line) {
  if (logf) logf(line);
}

Result<ScHandle> openManager() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return lastError("连不上服务管理器（要管理员）：");
  return scm;
}

Status setDescription(SC_HANDLE svc, const std::string& description) {
  std::wstring text = toWide(description);
  SERVICE_DESCRIPTIONW d{text.data()};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d))
    return lastError("ChangeServiceConfig2：");
  return {};
}

// Failures of either call are not worth failing an installation for.
void setFailureActions(SC_HANDLE svc) {
  SC_ACTION actions[std::size(kRestartDelays)];
  for (size_t i = 0; i < std::size(kRestartDelays); ++i)
    actions[i] = {SC_ACTION_RESTART, static_cast<DWORD>(kRestartDelays[i].count())};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = static_cast<DWORD>(kFailureReset.count());
  fa.cActions = static_cast<DWORD>(std::size(actions));
  fa.lpsaActions = actions;
  (void)ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
  // Also when the process ends with an error of its own, not only on a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  (void)ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

Result<SERVICE_STATUS_PROCESS> queryProcess(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS sp{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp,
                            &size))
    return lastError("QueryServiceStatusEx：");
  return sp;
}

Result<SERVICE_STATUS> queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) return lastError("QueryServiceStatus：");
  return st;
}

// Rewrites what the table fixes and leaves every other setting as it is.
Status updateConfig(SC_HANDLE svc, const std::string& cmd, const std::string& displayName,
                    const std::string& description) {
  DWORD size = 0;
  QueryServiceConfigW(svc, nullptr, 0, &size);
  if (size == 0) return lastError("QueryServiceConfig：");
  std::vector<unsigned char> buf(size);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc, cfg, size, &size)) return lastError("QueryServiceConfig：");
  const std::wstring wcmd = toWide(cmd), wdisplay = toWide(displayName);
  if (!ChangeServiceConfigW(svc, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                            SERVICE_ERROR_NORMAL, wcmd.c_str(), cfg->lpLoadOrderGroup, nullptr,
                            cfg->lpDependencies, L"LocalSystem", L"", wdisplay.c_str()))
    return lastError("更新服务设置：");
  if (Status st = setDescription(svc, description); !st) return st.error().wrap("更新服务设置：");
  return {};
}

}  // namespace

Status setServiceSDDL(SC_HANDLE svc, std::string_view sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return lastError("ConvertStringSecurityDescriptorToSecurityDescriptor：");
  LocalMem owner(sd);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return lastError("GetSecurityDescriptorDacl：");
  if (!present) return sysError("没有 DACL：", ERROR_OBJECT_NOT_FOUND);
  const DWORD rc =
      SetSecurityInfo(svc, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return sysError("SetSecurityInfo：", rc);
  return {};
}

Status waitState(SC_HANDLE svc, DWORD want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  DWORD last = 0;
  for (;;) {
    auto st = queryStatus(svc);
    if (!st) return st.error();
    last = st->dwCurrentState;
    if (last == want) return {};
    if (want == SERVICE_RUNNING && last == SERVICE_STOPPED)
      return Error(fmt::format("服务起来又停了（退出码 {} / {}）", st->dwWin32ExitCode,
                               st->dwServiceSpecificExitCode));
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return Error(fmt::format("等了 {} 服务还是状态 {}", durationText(limit), last));
}

Result<DWORD> ServiceProcessId(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return lastError("连不上服务管理器：");
  ScHandle svc(OpenServiceW(scm.get(), toWide(name).c_str(), SERVICE_QUERY_STATUS));
  if (!svc) return lastError("OpenService：");
  auto st = queryProcess(svc.get());
  if (!st) return st.error();
  return st->dwProcessId;
}

Status stopService(SC_HANDLE svc, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto sp = queryProcess(svc);
  if (!sp) return sp.error();
  if (sp->dwCurrentState == SERVICE_STOPPED) return {};
  Handle process(sp->dwProcessId ? OpenProcess(SYNCHRONIZE, FALSE, sp->dwProcessId) : nullptr);
  // A service still starting (its start-up may take seconds) accepts no
  // stop yet: wait until it runs or gives up, then ask.
  for (;;) {
    if (sp->dwCurrentState == SERVICE_STOPPED || sp->dwCurrentState == SERVICE_STOP_PENDING) break;
    if (sp->dwCurrentState != SERVICE_START_PENDING) {
      SERVICE_STATUS ignored{};
      if (ControlService(svc, SERVICE_CONTROL_STOP, &ignored)) break;
      const DWORD err = GetLastError();
      if (err == ERROR_SERVICE_NOT_ACTIVE) break;
      if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return sysError("ControlService：", err);
    }
    if (std::chrono::steady_clock::now() > deadline)
      return Error(fmt::format("等了 {} 服务还是状态 {}", durationText(limit), sp->dwCurrentState));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sp = queryProcess(svc);
    if (!sp) return sp.error();
  }
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  if (Status st = waitState(svc, SERVICE_STOPPED, left()); !st) return st;
  // The process reports STOPPED before it ends, and holds its files (the
  // log) until then: whoever stops it next replaces or deletes them.
  if (process) WaitForSingleObject(process.get(), static_cast<DWORD>(left().count()));
  return {};
}

bool StartServiceProcess(SC_HANDLE svc) {
  for (int attempt = 1;; ++attempt) {
    if (StartServiceW(svc, 0, nullptr)) return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

Status InstallService(const LogFunc& logf, const std::string& name, const std::string& displayName,
                      const std::string& description, const std::string& exe,
                      const std::vector<std::string>& args) {
  auto scm = openManager();
  if (!scm) return scm.error();
  const std::wstring wname = toWide(name);
  const std::string cmd = quoteCmd(exe, args);
  ScHandle svc(OpenServiceW(scm->get(), wname.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) {
    const std::wstring wcmd = toWide(cmd), wdisplay = toWide(displayName);
    svc.reset(CreateServiceW(scm->get(), wname.c_str(), wdisplay.c_str(), SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             wcmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!svc) return lastError("建服务：");
    if (Status st = setDescription(svc.get(), description); !st) return st.error().wrap("建服务：");
  } else {
    if (Status st = stopService(svc.get(), kStopLimit); !st) return st.error().wrap("停旧的服务：");
    if (Status st = updateConfig(svc.get(), cmd, displayName, description); !st) return st;
  }
  if (Status st = setServiceSDDL(svc.get(), kServiceSDDL); !st)
    logTo(logf, "设服务权限：" + st.error().message());
  setFailureActions(svc.get());
  if (!StartServiceProcess(svc.get()) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return lastError("启动服务：");
  return waitState(svc.get(), SERVICE_RUNNING, kStartLimit);
}

Result<bool> RemoveService(const std::string& name, const LogFunc& logf) {
  auto scm = openManager();
  if (!scm) return scm.error();
  const std::wstring wname = toWide(name);
  {
    ScHandle svc(OpenServiceW(scm->get(), wname.c_str(), SERVICE_ALL_ACCESS));
    if (!svc) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
      return lastError("OpenService：");
    }
    if (Status st = stopService(svc.get(), kStopLimit); !st)
      logTo(logf, "停服务：" + st.error().message());
    if (!DeleteService(svc.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      return lastError("删服务：");
  }
  // The manager deletes it once every handle to it is closed.
  const auto deadline = std::chrono::steady_clock::now() + kDeleteLimit;
  for (;;) {
    ScHandle again(OpenServiceW(scm->get(), wname.c_str(), SERVICE_QUERY_STATUS));
    if (!again) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    again.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Error("服务标了删除，但还没真删掉（重启电脑以后就没了）");
}

}  // namespace kh::winsys
