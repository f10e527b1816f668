// Processes: the sing-box child's creation attributes, the polite stop by
// CTRL_BREAK, the kill-on-close job, liveness, waiting, image paths, forced
// termination, and the launcher every other part uses to run a program.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_output.h"
#include "base/result.h"
#include "base/winpath.h"
#include "winsys/util.h"

namespace kh::winsys {

// How a child is created beyond its command line.
struct ProcAttr {
  DWORD creationFlags = 0;
  bool hideWindow = false;  // STARTF_USESHOWWINDOW with SW_HIDE
};

// The sing-box child: CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE with
// the window hidden. A console of its own that nobody sees, and a
// process group of its own, so CTRL_BREAK reaches it and nothing else.
ProcAttr ChildSysProcAttr();

// Whether this process is attached to a console (GetConsoleCP is not 0).
bool hasConsole();
// The console slot of this process's parameters: a console handle, a marker
// of how a process without one was started, or null.
void* consoleMarker();

// Attaches to the parent's console and points standard output and error at
// it unless they are a file or a pipe already.
Status reattachParentConsole();

// Interrupt's attempts to attach to the child's console, and the pause
// between two of them.
inline constexpr int kAttachAttempts = 21;
inline constexpr std::chrono::milliseconds kAttachPause{50};

// Sends CTRL_BREAK to the process group of pid through its console. Runs
// under a process-wide console lock; tries to attach kAttachAttempts times,
// kAttachPause apart, giving up at once when the process is gone. Fails
// when no attach succeeded (naming the pid) or when the break itself cannot
// be sent.
Status Interrupt(int pid);

// How a caller asks a child to stop politely. The program always passes
// Interrupt; tests pass a stand-in because Wine never delivers CTRL_BREAK.
using Interrupter = std::function<Status(int pid)>;

// Puts this process into a job that kills every process in it when the
// last handle closes, that is when this process ends however it ends. The
// job handle is never closed.
Status KillChildrenWithMe();

// Alive when the process exists and has not exited; a process that may not
// be opened (access denied) counts as alive, pid <= 0 as not alive. A
// process that exited with the code STILL_ACTIVE also counts as alive.
bool ProcessAlive(int pid);

// Waits without limit. A pid <= 0, or one that cannot be opened for any
// reason but access denied, is taken as gone.
Status WaitProcessExit(int pid);

// The full Win32 path of the process's executable.
Result<std::string> ProcessImage(int pid);
// The same for a process handle with PROCESS_QUERY_LIMITED_INFORMATION.
Result<std::string> ProcessImageOf(HANDLE process);

// TerminateProcess with the given exit code.
Status KillProcess(int pid, uint32_t exitCode);

// ---------------------------------------------------------------------------
// The launcher.

enum class Output {
  Null,  // standard output and error go to the null device
  Pipe,  // both go into one pipe whose read end the caller gets
};

struct Command {
  std::string path;               // the program; also the command line's first element
  std::vector<std::string> args;  // quoted by the Windows convention (base/cmdline.h)
  // "NAME=value" entries that make up the whole environment; SYSTEMROOT is
  // added when missing, duplicates merged without regard to case (the last
  // wins). Unset: the child inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: this process's
  ProcAttr attr;
  Output output = Output::Null;
};

// The read end of a child's output pipe. One reader at a time; close() may
// come from any thread and ends a blocked read at once, which matters when a
// grandchild still holds the write end after the child has exited.
class OutputPipe {
 public:
  OutputPipe(Handle readEnd, Handle event);
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Blocks until some bytes arrive; 0 at the end of the stream (every
  // writer closed) or after close().
  Result<size_t> read(char* buf, size_t size);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;  // orders close() against the start of a read
  bool closed_ = false;
  Handle h_;
  Handle event_;
  OVERLAPPED ov_{};
};

// A launched process. The handle stays open while this object lives, so the
// pid cannot be reused meanwhile. Wait and Kill may run on different threads.
class Process {
 public:
  Process() = default;
  Process(Handle h, DWORD pid) : h_(std::move(h)), pid_(pid) {}

  int pid() const { return static_cast<int>(pid_); }
  HANDLE handle() const { return h_.get(); }
  bool valid() const { return h_.valid(); }

  // The exit code, unsigned, once the process has ended.
  Result<uint32_t> Wait() const;
  // The same, or nothing when it is still running after limit.
  Result<std::optional<uint32_t>> WaitFor(std::chrono::milliseconds limit) const;
  Status Kill(uint32_t exitCode = 1) const;

 private:
  Handle h_;
  DWORD pid_ = 0;
};

struct Child {
  Process process;
  std::shared_ptr<OutputPipe> output;  // with Output::Pipe only
};

// Starts the command. Standard input is the null device. Only the handles
// meant for the child are inherited, even when other threads launch at the
// same time.
Result<Child> Launch(const Command& cmd);

// A command run to its end with its output in memory.
struct Completed {
  uint32_t exitCode = 0;
  bool killed = false;  // the time limit passed and the process was killed
  std::string output;   // standard output and error together, as written
  std::chrono::milliseconds limit{0};

  // None for exit code 0; else an error naming the exit code or the kill.
  Status status() const;
};

// Runs cmd (its output setting is ignored) and collects both streams. With
// a limit above zero the process is killed (exit code 1) when it passes.
// Output still held open by a grandchild is read for at most kOutputDrain
// after the exit. With tail below SIZE_MAX only the output's end is kept
// (keepTail). Fails only when the process cannot be started or waited for.
Result<Completed> RunCollect(Command cmd, std::chrono::milliseconds limit, size_t tail = SIZE_MAX);

}  // namespace kh::winsys
