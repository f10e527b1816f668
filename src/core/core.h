// The Core: the supervisor of the one sing-box child the service runs for
// the App. Start, Stop, Snapshot; launch and output capture; exit handling and
// restarts; readiness wait and owner watch; clean-up after an earlier run.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_output.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "core/proxy_control.h"
#include "policy/policy.h"
#include "wire/logring.h"
#include "wire/peer.h"
#include "wire/protocol.h"
#include "wire/records.h"

namespace kh {

// ---- The process interface the Core runs children through ----

using CoreLog = std::function<void(std::string_view line)>;

// Who the child runs as where the platform can say so (Windows ignores
// them: the child runs as the service). Unset: as the service.
struct ChildCredentials {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::vector<uint32_t> groups;  // the supplementary groups
  uint64_t ambientCaps = 0;      // bit n: capability n, kept across exec
};

struct ChildCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  std::string dir;
  ChildCredentials creds;
};

// A process the Core may stop, held so that neither stop reaches a
// stranger that took over its pid.
class StoppableProcess {
 public:
  virtual ~StoppableProcess() = default;
  // The polite stop (CTRL_BREAK on Windows, SIGTERM to the group on Linux).
  virtual Status interrupt() = 0;
  virtual Status kill(uint32_t exitCode) = 0;
};

// How a child ended: its exit code (unsigned 32-bit), or -1 and the name
// of the signal that ended it ("SIGKILL"; Windows has none).
struct ChildExit {
  int64_t code = -1;
  std::string signal;
};

// One launched child whose standard output and error share one pipe.
class CoreChild : public StoppableProcess {
 public:
  virtual int pid() const = 0;
  // Some output bytes; 0 at the end of the stream or after closeOutput.
  virtual Result<size_t> read(char* buf, size_t size) = 0;
  // Ends a blocked read at once; safe from any thread.
  virtual void closeOutput() = 0;
  // How it ended; only the exit waiter calls it.
  virtual Result<ChildExit> wait() = 0;
};

// A process pinned by a handle of its own: while this object lives its pid
// cannot pass to another process, so acting on it never hits a stranger.
class HeldProcess : public StoppableProcess {
 public:
  virtual bool alive() = 0;
};

// How much of a check run's output is kept: its end only (keepTail), since
// only the last 2000 bytes of the trimmed text are ever shown, and a check
// that floods its output must not exhaust the service's memory.
inline constexpr size_t kCheckOutputTail = 65536;

// What a check run left: its output (the last kCheckOutputTail bytes at
// least), and an error unless it exited with 0.
struct CheckOutcome {
  std::string output;
  Status status;
};

class CoreSystem {
 public:
  virtual ~CoreSystem() = default;
  // Launches with both output streams on one pipe, standard input the null
  // device; on Windows with ChildSysProcAttr.
  virtual Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) = 0;
  // Runs to the end collecting the output; killed when limit passes.
  virtual CheckOutcome runCheck(const ChildCommand& cmd, std::chrono::milliseconds limit) = 0;
  // What the platform adds to the child's environment for a child that runs
  // in dir (Windows: SystemRoot, windir, SystemDrive, ProgramData, ComSpec
  // from this process, the non-empty ones, then TEMP and TMP).
  virtual std::vector<std::string> platformEnv(const std::string& dir) = 0;
  // Who sing-box runs as; an error ends the start with its text.
  virtual Result<ChildCredentials> childCredentials() { return ChildCredentials{}; }
  // Hands the work directory dir, just written anew by the service, to the
  // user creds names, and lets that user reach it through its parent, which
  // stays the service's (Linux: the tree the user's, directories 0700 and
  // files 0600, walked by descriptors and never through a link; the parent
  // 0711). Called while nothing of a child's runs: the Core has stopped its
  // child, and the system ends what a child leaves as it exits (Linux: its
  // group and the orphans it gives the service). Windows: nothing.
  virtual Status giveWorkDir(const std::string& dir, const ChildCredentials& creds) = 0;
  // The polite stop's name in the log ("CTRL_BREAK", "SIGTERM").
  virtual std::string_view politeStop() const = 0;
  virtual bool processAlive(int pid) = 0;
  // The process pid, held, when it runs the installed sing-box; else null.
  virtual std::unique_ptr<HeldProcess> openSingBox(int pid) = 0;
  virtual bool dialable(const std::string& addr, std::chrono::milliseconds limit) = 0;
  // Removes what sing-box's TUN may have left that cuts the user's network
  // (Windows: the sing-tun firewall rule), logging through log.
  virtual void cleanNetwork(const CoreLog& log) = 0;
};

// The platform's implementation (core_windows.cpp, core_linux.cpp).
std::shared_ptr<CoreSystem> platformCoreSystem();
// sing-box in the folder of this executable.
std::string installedSingBox();

// ---- Time ----

// The Core's timings; the defaults are the product's.
struct CoreTimings {
  std::chrono::milliseconds readyPoll{50};        // readiness poll and connect limit
  std::chrono::milliseconds ownerPoll{1000};      // owner watch tick
  std::chrono::milliseconds restartUnit{1000};    // the 1 s of the 1/2/4/8/16 s delays
  std::chrono::milliseconds drain{kOutputDrain};  // output drain after an exit
  std::chrono::milliseconds killWait{5000};       // wait for the exit after a kill
  std::chrono::milliseconds staleGrace{3000};     // a left-over child's grace
  std::chrono::milliseconds stalePoll{100};
  std::chrono::milliseconds checkLimit{20000};
};

// The time the Core reads and waits on: uptimes, the restart window, and
// every timed wait (grace, drain, polls, restart delays).
class CoreClock {
 public:
  virtual ~CoreClock() = default;
  virtual Clock::time_point now() = 0;
  // Waits for the first of events to fire and returns its index, or -1
  // once deadline has passed.
  virtual int waitUntil(std::initializer_list<const Event*> events, Clock::time_point deadline) = 0;
};

// The steady clock.
std::shared_ptr<CoreClock> steadyCoreClock();

// ---- Helpers ----

// "r-YYYYMMDD-HHMMSS-xxxxxx" (UTC, three random bytes).
std::string newRunID();
// Three to n bytes from the OS's secure random source.
Status secureRandom(void* buf, size_t n);

std::vector<std::string> coreEnv(const std::string& dir);
// Calls line once per line of the stream (64 KiB buffer, lines capped at
// 4096 bytes, "\n" or "\r\n" ends a line).
void scanLines(const std::function<Result<size_t>(char*, size_t)>& read,
               const std::function<void(std::string_view)>& line);

// ---- The Core ----

class Core {
 public:
  // A null clock is the steady clock.
  Core(std::string bin, std::string stateDir, std::shared_ptr<LogRing> log,
       std::shared_ptr<SystemProxy> proxy, CoreLog logf, std::shared_ptr<CoreSystem> sys,
       CoreTimings timings = {}, std::shared_ptr<CoreClock> clock = nullptr);
  // Stops the owner watch and the restart timer, kills a child still
  // running and waits for every task of the Core.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Result<StartResult> Start(const Peer& peer, const ConfigTree& cfg, std::string_view raw,
                            const FileMap& files, const StartParams& params);
  struct Stopped {
    bool existed = false;
    std::optional<ExitInfo> exit;
  };
  Stopped Stop(std::chrono::milliseconds grace, std::string_view reason);
  std::pair<CoreState, std::string> StateAndRun();
  // Removes what an earlier helper left: its child, pid file, firewall rule.
  // Before the first Start, so it takes no lock.
  void cleanupStale();
  // What the status method answers.
  StatusResult Snapshot();

  // Background threads not yet joined (tests count them across cycles).
  size_t liveTasks() const;
  SystemProxy& proxy() { return *proxy_; }
  const std::string& workDir() const { return workDir_; }
  const std::string& stateDir() const { return stateDir_; }

 private:
  struct Proc;
  using ProcPtr = std::shared_ptr<Proc>;
  struct RestartTimer {
    int64_t gen = 0;
    std::shared_ptr<Event> cancel;
  };

  template <class... A>
  void say(std::string_view run, fmt::format_string<A...> f, A&&... args) {
    sayText(run, fmt::format(f, std::forward<A>(args)...));
  }
  void sayText(std::string_view run, const std::string& text);
  std::string lastErrorSafe();
  void failMuLocked(std::unique_lock<std::mutex>& lock, std::string_view run, std::string error,
                    std::string_view sayAfter = "");
  void clearProxyOpLocked(std::string_view run);
  // Takes mu_ itself.
  Stopped stopOpLocked(std::chrono::milliseconds grace, std::string_view reason);

  Status writeWorkDirOpLocked(std::string_view raw, const FileMap& files);
  std::pair<std::string, bool> checkOpLocked();
  ChildCommand command(std::string_view verb) const;
  void prepareCmd(ChildCommand& cmd) const;
  Result<ProcPtr> spawnMuLocked();
  void readOutput(const ProcPtr& p);
  void waitExit(const ProcPtr& p);
  void onExit(const ProcPtr& p, const Result<ChildExit>& waited);
  void restartFired(int64_t gen);
  apiError exitedEarlyOpLocked(std::string_view run, const ProcPtr& p);
  void afterUncleanExit();
  std::optional<apiError> waitUpOpLocked(const std::string& run, const ProcPtr& p,
                                         const std::string& addr, std::chrono::milliseconds wait);
  // Through the caller's held process where there is one, else its pid.
  void watchOwner(const std::string& run, int64_t pid, const std::shared_ptr<PeerProcess>& process);
  // The polite stop of p, whose pid is given for the log.
  Status terminate(StoppableProcess& p, int pid);
  std::string pidFile() const { return joinPath(stateDir_, "core.pid"); }
  void cancelTimerMuLocked();
  // Waits on the Core's clock: true when e fired within d.
  bool waitFor(const Event& e, std::chrono::milliseconds d);

  // Lock order: opMu_, then mu_. opMu_ serialises what changes the run
  // (Start, Stop, a restart, an exit's handling, the owner watch's stop) and
  // with it the work directory, the pid file and the system proxy; it is held
  // across their waits. mu_ guards the fields from state_ on and is never
  // held while waiting.
  // A function that expects a lock held is named for the innermost one it
  // needs: OpLocked for opMu_, MuLocked for mu_; a MuLocked one that needs
  // opMu_ as well says so.
  std::mutex opMu_;
  std::mutex mu_;
  const std::string bin_;
  const std::string stateDir_;
  const std::string workDir_;
  const std::shared_ptr<LogRing> log_;
  const std::shared_ptr<SystemProxy> proxy_;
  const CoreLog logf_;
  const std::shared_ptr<CoreSystem> sys_;
  const CoreTimings timings_;
  const std::shared_ptr<CoreClock> clock_;
  ChildCredentials creds_;  // guarded by opMu_: who the last start's child runs as
  // Guarded by mu_ from here on.
  CoreState state_ = CoreState::idle;
  std::string runID_;
  std::string owner_;
  int64_t ownerUID_ = -1;
  ProcPtr cur_;
  int64_t gen_ = 0;
  int64_t restarts_ = 0;
  std::vector<Clock::time_point> restartAt_;
  std::optional<ExitInfo> lastExit_;
  std::string lastError_;
  std::string configSHA_;
  ConfigTree cfg_;
  RestartPolicy policy_;
  std::optional<ProxySpec> proxySpec_;
  std::optional<RestartTimer> timer_;

  const std::shared_ptr<Event> closing_;  // fired by the destructor
  std::unique_ptr<TaskGroup> tasks_;      // every background thread of the Core
};

}  // namespace kh
