#include "winsys/service.h"

#include <windows.h>
// The snapshot header needs the Windows types first.
#include <tlhelp32.h>

#include <thread>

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

}  // namespace kh::winsys
