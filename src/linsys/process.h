// Processes held by pidfds: the launcher (output pipe, credentials and
// capabilities, process group, parent-death signal), waiting, liveness,
// signals to a process and its group, and what /proc says of a held process.
//
// A process is never signalled or read by a bare pid once it may have been
// reaped: the pidfd names it for as long as the object lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "linsys/fd.h"

namespace kh::linsys {

// Who the child runs as. Left empty (the default) it runs as this process
// does, with its groups and capabilities. With anything set the child gets
// exactly the supplementary groups listed (none when the list is empty),
// the gid and uid given (each only when set), exactly ambientCaps as its
// ambient, inheritable, permitted, effective and bounding capabilities,
// no new privileges, and umask 077.
struct Credentials {
  std::optional<uint32_t> uid, gid;
  std::vector<uint32_t> groups;
  uint64_t ambientCaps = 0;  // bit n = capability n

  bool empty() const { return !uid && !gid && groups.empty() && ambientCaps == 0; }
};

struct Command {
  std::string path;               // the program, run as it is (no PATH search); also argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // "NAME=value": the whole environment
  std::string dir;                // working directory; empty: this process's
  Credentials creds;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // when signal is 0
  int signal = 0;  // the terminating signal, or 0

  bool signalled() const { return signal != 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "SIGKILL"; "SIG<n>" for a number without a name.
  std::string signalName() const;
};

// The read end of a child's output pipe (standard output and error). One
// reader at a time; close() may come from any thread and ends a blocked
// read at once: the reader waits on the pipe and an eventfd together, and
// the pipe is closed by whichever of the two comes last, so no read ever
// sees its descriptor reused.
class OutputPipe {
 public:
  OutputPipe(Fd readEnd, Fd wake);
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  // Blocks until some bytes arrive; 0 at the end of the stream (every
  // writer closed) or after close().
  Result<size_t> read(char* buf, size_t size);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;  // guards closed_, reading_ and the pipe's closing
  bool closed_ = false;
  bool reading_ = false;
  Fd fd_;
  Fd wake_;
};

// A process held by a pidfd: while this object lives the pid cannot name
// another process for anything done through it. Every member may be called
// from any thread; Wait may block in one while another signals.
class Process {
 public:
  Process() = default;

  int pid() const { return s_ ? s_->pid : -1; }
  int pidfd() const { return s_ ? s_->pidfd.get() : -1; }
  bool valid() const { return s_ != nullptr; }
  // Whether it was launched by this process (only a child can be waited for).
  bool isChild() const { return s_ && s_->child; }

  // Not yet exited. An exited child that nobody has reaped (a zombie) is not
  // alive, though kill(pid, 0) would still find it.
  bool alive() const;

  // Blocks until the child has exited, reaps it and returns how it ended;
  // later calls return the same. A process that is not our child cannot be
  // waited for (an error, ECHILD).
  Result<ExitStatus> Wait() const;
  // The same, or nothing when it still runs after limit (negative: no limit).
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds limit) const;
  // Waits up to limit (negative: no limit) for the exit without reaping:
  // true once it has exited. Any held process, ours or not. Until a child is
  // reaped its group can still be signalled by number (see SignalGroup).
  Result<bool> WaitExited(std::chrono::milliseconds limit) const;

  // The signal to the process itself; an error (ESRCH) once it was reaped.
  Status Signal(int sig) const;
  // The signal to the process group whose id is this process's pid (a
  // launched child leads its own).
  Status SignalGroup(int sig) const;
  // The route SignalGroup takes on a kernel before 6.9: kill(-pid), only
  // while this is our child and not yet reaped; else an error (ESRCH)
  // without any signal sent.
  Status SignalGroupByNumber(int sig) const;
  // SIGKILL to the group and to the process itself. Fails only when neither
  // could be sent.
  Status Kill() const;

 private:
  friend Result<Process> OpenProcess(int pid);
  friend struct Launcher;
  Process(Fd pidfd, int pid, bool child);

  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // A child given up unreaped is no longer held (see EndOrphans).
    ~State();
    Fd pidfd;
    int pid = -1;
    bool child = false;
    // Held across the reap and across a signal sent by the group's number,
    // so that the number is never used once the leader is reaped.
    std::mutex mu;
    bool reaped = false;  // guarded by mu
    ExitStatus status;    // guarded by mu, set once reaped
  };
  std::unique_ptr<State> s_;
};

// A launched child and the read end of its output.
struct Child {
  Process process;
  std::shared_ptr<OutputPipe> output;
};

// Starts the command: standard input the null device, standard output and
// error one pipe (Child::output), no other descriptor, a process group of
// its own, exactly cmd.env, in cmd.dir, as cmd.creds say; every signal at
// its default and none blocked. A failure in the child before the program
// runs (a missing program, a bad directory, a refused credential) is an
// error of Launch, and the child is reaped.
//
// The child gets SIGKILL when the thread that called Launch ends (the
// kernel ties the parent-death signal to the forking thread, not to the
// process): call it from a thread that lives as long as the children must.
// Only the child's Process reaps it (EndOrphans never takes a child a
// Process holds): nothing else in the program may wait for any child
// (waitpid(-1)) or ignore SIGCHLD, and every child is started here.
Result<Child> Launch(const Command& cmd);

// Holds a process that is not our child. It can be watched (alive),
// signalled and read through /proc, not waited for.
Result<Process> OpenProcess(int pid);

// The target of /proc/PID/exe, answered only while the process still lives,
// so that it is the held process's and not a later holder's of the pid.
Result<std::string> ProcessExe(const Process& p);
// The real uid from /proc/PID/status, checked the same way.
Result<uint32_t> ProcessUid(const Process& p);

// A command run to its end with its output in memory.
struct Completed {
  ExitStatus exit;
  bool killed = false;  // the limit passed and the process group was killed
  std::string output;   // standard output and error together, as written
  std::chrono::milliseconds limit{0};

  // None for exit code 0; else an error naming the exit code, the signal or
  // the kill.
  Status status() const;
};

// Runs cmd and collects its output. With a limit above zero the process
// group is killed when it passes; what is left of the group when the child
// exits is killed too, and the output read for at most kOutputDrain more. With tail below SIZE_MAX
// only the output's end is kept (keepTail). Fails only when the process
// cannot be started or waited for.
Result<Completed> RunCollect(const Command& cmd, std::chrono::milliseconds limit,
                             size_t tail = SIZE_MAX);

// Makes this process the reaper of its descendants' orphans, so that a
// grandchild left behind by a child is still ours to end.
Status BecomeChildSubreaper();

// Ends what this process's children left behind: every child of this
// process that no Process holds gets SIGKILL and is reaped once it has
// exited (for at most limit in all), round after round while the orphans'
// own children keep coming. In a program whose children all come from
// Launch, such a child is an orphan of one of them, given to this process
// as their subreaper (or one whose Process was dropped unreaped). The
// children are read from /proc/self/task/*/children while no launch or
// reap can run, so a held child is never taken for an orphan; an orphan's
// pid cannot pass to another process before this reaps it, so its kill
// never reaches a stranger. One call at a time; others wait their turn.
void EndOrphans(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace kh::linsys
