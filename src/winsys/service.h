// The service side of the service control manager: telling whether this
// process is a service, and hosting the run function under the dispatcher.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/sync.h"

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

}  // namespace kh::winsys
