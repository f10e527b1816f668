// The run command: the service assembled once (log ring, Core, methods,
// server) and hosted by its platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"
#include "base/sync.h"
#include "cmd/cli.h"
#include "core/core.h"
#include "service/server.h"

namespace kh {

inline constexpr uint64_t kLogRotateSize = 4194304;

// What the service does once its listener is up, until stop fires.
using ServeFn = std::function<Status(const std::shared_ptr<Event>& stop)>;

// What run needs of its platform.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // Before the options are read, for the program started under its own
  // name (program is argument 0): the data directory secured, the log
  // moved, what an earlier run left in the network removed. The error is
  // the data directory's.
  virtual Status prepare(std::string_view program) = 0;
  // Whether a failed prepare ends the run (under the service manager).
  virtual bool preparedMustHold() = 0;
  // The sing-box to run: an absolute path to a file.
  virtual Status checkSingBox(const std::string& path) = 0;
  // The run directory and the Core's below it.
  virtual Status makeStateDir(const std::string& stateDir) = 0;
  virtual std::shared_ptr<CoreSystem> coreSystem() = 0;
  virtual Result<std::unique_ptr<Listener>> listen(const std::string& endpoint) = 0;
  // How a connection's caller is known (ServerOptions).
  virtual PeerOutcome callerOf(Stream& conn) = 0;
  virtual PeerOutcome peerOf(Stream& conn) = 0;
  virtual int64_t pid() = 0;
  // The service manager told that the service serves, and that it stops
  // (Linux: systemd's notification; Windows reports its states itself).
  virtual void ready() {}
  virtual void stopping() {}
  // Runs serve until the platform's stop signal (the service manager's
  // stop, Ctrl+C, SIGTERM) fires its event, then cleans up; prepared is what
  // prepare returned.
  virtual Status host(const Status& prepared, const ServeFn& serve) = 0;
};

// The platform's host (run_windows.cpp, run_linux.cpp).
std::unique_ptr<RunHost> platformRunHost();

// kestrune-helper run [--socket 地址] [--singbox 路径] [--state 目录] [--settings 文件]
// program is argument 0 of the process; args follow the word.
Status cmdRun(std::string_view program, const Args& args, Streams& io);
Status runWith(RunHost& host, std::string_view program, const Args& args, Streams& io);

// The version that "sing-box version" reports, "" on any failure (5 s limit).
std::string singBoxVersion(const std::string& path);

}  // namespace kh
