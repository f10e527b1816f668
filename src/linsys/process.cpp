#include "linsys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_output.h"
#include "base/sync.h"
#include "base/timefmt.h"

namespace kh::linsys {
namespace {

// Not in Debian 12's headers: pidfd_send_signal's flag for the process group
// of the pidfd's process (Linux 6.9).
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

// The highest signal number the kernel knows (_NSIG there).
constexpr int kMaxSignal = 64;

Error errnoError(int e, const std::string& lead) { return Error::posix(e, lead + errnoText(e)); }

// Debian 12's <sys/pidfd.h> declares these without C linkage, so a C++
// program cannot link them: the system calls themselves.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int pidfdSendSignal(int fd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, flags));
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool validSignal(int sig) { return sig >= 0 && sig <= kMaxSignal; }

// The pids of the children Launch started that no reap has taken yet. Its
// lock is held across a launch's clone and the entry it makes, across each
// reap of a child and the removal of its entry, and while EndOrphans reads
// this process's children: what it finds unlisted then is no Process's.
std::mutex& heldMu() {
  static std::mutex mu;
  return mu;
}
std::set<int>& heldPids() {
  static std::set<int> pids;
  return pids;
}

// Readable once the process has exited, zombie or reaped.
Result<bool> pidfdReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return errnoError(errno, "poll pidfd：");
  }
}

ExitStatus statusOf(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

}  // namespace

std::string ExitStatus::signalName() const {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("SIG{}", signal);
}

// ---------------------------------------------------------------------------
// OutputPipe

OutputPipe::OutputPipe(Fd readEnd, Fd wake) : fd_(std::move(readEnd)), wake_(std::move(wake)) {}

Result<size_t> OutputPipe::read(char* buf, size_t size) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !fd_) return size_t{0};
    reading_ = true;
    fd = fd_.get();
  }
  // Whatever happens below, the pipe is closed here when close() came
  // while this read held it.
  struct Done {
    OutputPipe& p;
    ~Done() {
      std::lock_guard lock(p.mu_);
      p.reading_ = false;
      if (p.closed_) p.fd_.reset();
    }
  } done{*this};
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "poll 输出：");
    }
    if (p[1].revents) return size_t{0};
    // The read end is non-blocking: a wake-up that finds nothing goes back
    // to the poll instead of blocking where close() cannot reach.
    const ssize_t n = ::read(fd, buf, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return size_t{0};
    if (errno == EINTR || errno == EAGAIN) continue;
    return errnoError(errno, "读输出：");
  }
}

void OutputPipe::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The eventfd stays readable from here on: every poll ends at once.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (!reading_) fd_.reset();
}

bool OutputPipe::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---------------------------------------------------------------------------
// Process

Process::State::~State() {
  if (!child || reaped) return;
  std::lock_guard held(heldMu());
  heldPids().erase(pid);
}

Process::Process(Fd pidfd, int pid, bool child) : s_(std::make_unique<State>()) {
  s_->pidfd = std::move(pidfd);
  s_->pid = pid;
  s_->child = child;
}

bool Process::alive() const {
  if (!s_) return false;
  Result<bool> exited = pidfdReadable(s_->pidfd.get(), 0);
  // A pidfd that cannot be polled says nothing; the process counts as
  // alive, so that nobody takes its place for gone.
  return !exited || !*exited;
}

Result<ExitStatus> Process::Wait() const {
  auto r = WaitFor(std::chrono::milliseconds(-1));
  if (!r) return r.error();
  return **r;
}

Result<bool> Process::WaitExited(std::chrono::milliseconds limit) const {
  if (!s_) return Error::posix(EBADF, "poll pidfd：没有进程");
  const int ms =
      limit.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(limit.count(), INT_MAX));
  return pidfdReadable(s_->pidfd.get(), ms);
}

Result<std::optional<ExitStatus>> Process::WaitFor(std::chrono::milliseconds limit) const {
  if (!s_) return Error::posix(EBADF, "waitid：没有进程");
  if (!s_->child)
    return Error::posix(ECHILD, fmt::format("waitid {}：不是本进程的子进程", s_->pid));
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return std::optional<ExitStatus>(s_->status);
  }
  // Waiting happens outside the lock, so that signals go on meanwhile; the
  // reap itself is under it (see State::mu).
  Result<bool> exited = WaitExited(limit);
  if (!exited) return exited.error();
  if (!*exited) return std::optional<ExitStatus>();
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return std::optional<ExitStatus>(s_->status);
  siginfo_t info{};
  std::lock_guard held(heldMu());
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s_->pidfd.get()), &info,
                 WEXITED) == 0)
      break;
    if (errno != EINTR) return errnoError(errno, fmt::format("waitid {}：", s_->pid));
  }
  heldPids().erase(s_->pid);
  s_->reaped = true;
  s_->status = statusOf(info);
  return std::optional<ExitStatus>(s_->status);
}

Status Process::Signal(int sig) const {
  if (!s_) return Error::posix(EBADF, "pidfd_send_signal：没有进程");
  if (pidfdSendSignal(s_->pidfd.get(), sig, 0) != 0)
    return errnoError(errno, fmt::format("pidfd_send_signal {}：", s_->pid));
  return {};
}

Status Process::SignalGroup(int sig) const {
  if (!s_) return Error::posix(EBADF, "pidfd_send_signal：没有进程");
  const std::string lead = fmt::format("给进程组 {} 发信号：", s_->pid);
  if (!validSignal(sig)) return Error::posix(EINVAL, lead + errnoText(EINVAL));
  // Through the pidfd the kernel finds the group by the leader's own pid
  // structure, which a reaped leader still names: no number is looked up.
  if (pidfdSendSignal(s_->pidfd.get(), sig, kPidfdSignalProcessGroup) == 0) return {};
  const int e = errno;
  if (e != EINVAL) return errnoError(e, lead + "pidfd_send_signal：");
  // The signal is valid, so EINVAL means a kernel before 6.9 without the
  // flag.
  return SignalGroupByNumber(sig);
}

Status Process::SignalGroupByNumber(int sig) const {
  if (!s_) return Error::posix(EBADF, "kill：没有进程");
  const std::string lead = fmt::format("给进程组 {} 发信号：", s_->pid);
  // The group by its number is safe only while the leader is an unreaped
  // child of ours: until the reap the kernel keeps the leader's pid, and
  // with it the group id, from being given to anyone else. The lock keeps
  // the reap from falling between that check and the kill. After the reap
  // (or for a process that is not ours, which someone else may reap at any
  // moment) the number may already be a stranger's.
  std::lock_guard lock(s_->mu);
  if (!s_->child || s_->reaped)
    return Error::posix(ESRCH, lead + "组长已被回收或不是本进程的子进程，组号可能已归别人");
  if (::kill(-s_->pid, sig) != 0) return errnoError(errno, lead + "kill：");
  return {};
}

Status Process::Kill() const {
  Status group = SignalGroup(SIGKILL);
  Status self = Signal(SIGKILL);
  if (self || group) return {};
  return self;
}

// ---------------------------------------------------------------------------
// Launch

namespace {

// Where the child failed before the program ran: written into the error
// pipe with errno, read by the parent.
enum class Stage : int {
  Signals,
  ProcessGroup,
  Stdio,
  CloseFds,
  Groups,
  Gid,
  KeepCaps,
  Bounding,
  Uid,
  Capset,
  Ambient,
  NoNewPrivs,
  DeathSignal,
  Chdir,
  Exec,
};

struct ChildFailure {
  Stage stage;
  int err;
};

std::string stageText(Stage s, const Command& cmd) {
  switch (s) {
    case Stage::Signals:
      return "rt_sigaction：";
    case Stage::ProcessGroup:
      return "setpgid：";
    case Stage::Stdio:
      return "dup2：";
    case Stage::CloseFds:
      return "close_range：";
    case Stage::Groups:
      return "setgroups：";
    case Stage::Gid:
      return "setresgid：";
    case Stage::KeepCaps:
      return "prctl(PR_SET_KEEPCAPS)：";
    case Stage::Bounding:
      return "prctl(PR_CAPBSET_DROP)：";
    case Stage::Uid:
      return "setresuid：";
    case Stage::Capset:
      return "capset：";
    case Stage::Ambient:
      return "prctl(PR_CAP_AMBIENT)：";
    case Stage::NoNewPrivs:
      return "prctl(PR_SET_NO_NEW_PRIVS)：";
    case Stage::DeathSignal:
      return "prctl(PR_SET_PDEATHSIG)：";
    case Stage::Chdir:
      return "chdir " + cmd.dir + "：";
    case Stage::Exec:
      return "execve " + cmd.path + "：";
  }
  return "";
}

// The kernel's struct sigaction for rt_sigaction (x86-64 and arm64 layout),
// enough to set a signal to its default.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Everything the child needs, made before the fork: between fork and exec
// the child only makes system calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* path = nullptr;
  const char* dir = nullptr;  // null: stay
  int nullFd = -1;
  int outFd = -1;
  int errFd = -1;
  pid_t parent = 0;
  bool creds = false;
  bool setUid = false, setGid = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  uint64_t caps = 0;
};

// Raw system calls only, never the C library's wrappers: after clone3 the
// library's view of this process (its threads, its locks, the sanitizers'
// bookkeeping) is the parent's, and a wrapper that acts on it (setresuid
// would signal the parent's other threads to follow) may hang or lie.
// Every argument is passed, zero when unused: prctl refuses garbage in the
// ones it does not read.
long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(n, a, b, c, d, e);
}

[[noreturn]] void childFail(const ChildPlan& p, Stage stage) {
  const ChildFailure f{stage, errno};
  sys(SYS_write, p.errFd, reinterpret_cast<long>(&f), sizeof f);
  sys(SYS_exit_group, 127);
  __builtin_unreachable();
}

// dup2, but a descriptor already in place loses its close-on-exec flag too.
bool moveTo(int from, int to) {
  if (from == to) return sys(SYS_fcntl, to, F_SETFD, 0) == 0;
  return sys(SYS_dup2, from, to) >= 0;
}

[[noreturn]] void childMain(const ChildPlan& p) {
  // Signals are blocked from before the fork. The parent's handlers must
  // never run here, so they go back to the default before anything is
  // unblocked; ignored signals go back too, so the program starts clean.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // Numbers the C library keeps for itself may refuse; nothing to reset.
    sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  }
  if (sys(SYS_setpgid, 0, 0) != 0) childFail(p, Stage::ProcessGroup);
  if (!moveTo(p.nullFd, 0) || !moveTo(p.outFd, 1) || !moveTo(p.outFd, 2))
    childFail(p, Stage::Stdio);
  // Anything another thread opened without O_CLOEXEC stays out too; the
  // error pipe stays open until the exec closes it.
  if (sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childFail(p, Stage::CloseFds);

  if (p.creds) {
    if (sys(SYS_setgroups, static_cast<long>(p.groups.size()),
            reinterpret_cast<long>(p.groups.data())) != 0)
      childFail(p, Stage::Groups);
    if (p.setGid && sys(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(p, Stage::Gid);
    // Permitted capabilities survive the change of uid only with keep-caps.
    if (sys(SYS_prctl, PR_SET_KEEPCAPS, 1) != 0) childFail(p, Stage::KeepCaps);
    // The bounding set while still privileged: dropping needs CAP_SETPCAP.
    for (int cap = 0; cap < 64; ++cap) {
      if (p.caps & (uint64_t{1} << cap)) continue;
      if (sys(SYS_prctl, PR_CAPBSET_DROP, cap) == 0) continue;
      if (errno == EINVAL) break;  // past the last capability the kernel has
      childFail(p, Stage::Bounding);
    }
    if (p.setUid && sys(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(p, Stage::Uid);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
      const auto word = static_cast<uint32_t>(p.caps >> (32 * i));
      data[i] = {word, word, word};
    }
    if (sys(SYS_capset, reinterpret_cast<long>(&hdr), reinterpret_cast<long>(data)) != 0)
      childFail(p, Stage::Capset);
    if (sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0) != 0)
      childFail(p, Stage::Ambient);
    for (int cap = 0; cap < 64; ++cap) {
      if (!(p.caps & (uint64_t{1} << cap))) continue;
      if (sys(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0) != 0)
        childFail(p, Stage::Ambient);
    }
    if (sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0) != 0) childFail(p, Stage::NoNewPrivs);
    sys(SYS_umask, 077);
  }

  // After the credentials: a change of uid or gid clears the death signal.
  // It follows the thread that forked, not the process (see Launch). When
  // that thread ended before this line the signal never comes, and the
  // parent is another by now: then the child goes at once.
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p, Stage::DeathSignal);
  if (sys(SYS_getppid) != p.parent) sys(SYS_exit_group, 127);

  // After the credentials, so the directory is entered with the child's
  // own rights.
  if (p.dir && sys(SYS_chdir, reinterpret_cast<long>(p.dir)) != 0) childFail(p, Stage::Chdir);
  const uint64_t none = 0;
  if (sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none) != 0)
    childFail(p, Stage::Signals);
  sys(SYS_execve, reinterpret_cast<long>(p.path), reinterpret_cast<long>(p.argv.data()),
      reinterpret_cast<long>(p.envp.data()));
  childFail(p, Stage::Exec);
}

// A descriptor at 3 or above, so that putting the child's standard ones in
// place never overwrites another of them.
Result<Fd> aboveStdio(Fd fd) {
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return errnoError(errno, "fcntl(F_DUPFD_CLOEXEC)：");
  return moved;
}

// Blocks every signal of the calling thread while it lives.
class BlockSignals {
 public:
  BlockSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockSignals(const BlockSignals&) = delete;
  BlockSignals& operator=(const BlockSignals&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace

// Process's constructor is private; Launch and OpenProcess reach it here.
struct Launcher {
  static Process make(Fd pidfd, int pid, bool child) {
    return Process(std::move(pidfd), pid, child);
  }
};

Result<Child> Launch(const Command& cmd) {
  const std::string lead = "启动 " + cmd.path + "：";
  bool bad = cmd.path.empty() || hasNul(cmd.path) || hasNul(cmd.dir);
  for (const auto& s : cmd.args) bad = bad || hasNul(s);
  for (const auto& s : cmd.env) bad = bad || hasNul(s);
  if (bad) return Error::posix(EINVAL, lead + "路径、参数或环境为空或含 NUL");

  ChildPlan plan;
  plan.path = cmd.path.c_str();
  plan.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& e : cmd.env) plan.envp.push_back(const_cast<char*>(e.c_str()));
  plan.envp.push_back(nullptr);
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.creds = !cmd.creds.empty();
  plan.setUid = cmd.creds.uid.has_value();
  plan.setGid = cmd.creds.gid.has_value();
  plan.uid = cmd.creds.uid.value_or(0);
  plan.gid = cmd.creds.gid.value_or(0);
  plan.groups.assign(cmd.creds.groups.begin(), cmd.creds.groups.end());
  plan.caps = cmd.creds.ambientCaps;

  auto nullFd = aboveStdio(Fd(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY)));
  if (!nullFd) return nullFd.error().wrap(lead + "open /dev/null：");
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errnoError(errno, lead + "pipe2：");
  Fd outRead(out[0]);
  Fd outWrite0(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return errnoError(errno, lead + "pipe2：");
  Fd errRead(err[0]);
  Fd errWrite0(err[1]);
  auto outWrite = aboveStdio(std::move(outWrite0));
  if (!outWrite) return outWrite.error().wrap(lead);
  auto errWrite = aboveStdio(std::move(errWrite0));
  if (!errWrite) return errWrite.error().wrap(lead);
  // A generous buffer lets a talkative child write on while the reader
  // files the previous chunk; the system's limit may refuse it.
  (void)::fcntl(outRead.get(), F_SETPIPE_SZ, 1 << 20);
  if (::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) != 0) return errnoError(errno, lead + "fcntl：");
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return errnoError(errno, lead + "eventfd：");
  plan.nullFd = nullFd->get();
  plan.outFd = outWrite->get();
  plan.errFd = errWrite->get();
  plan.parent = ::getpid();

  int pidfd = -1;
  pid_t pid = -1;
  int cloneErr = 0;
  const char* cloneCall = "clone3：";
  {
    std::lock_guard held(heldMu());
    BlockSignals blocked;
    clone_args args{};
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    if (pid < 0 && errno == ENOSYS) {
      // clone3 filtered away (some container runtimes do). fork and then
      // pidfd_open are just as exact here: until we reap the child its pid
      // cannot pass to anyone else, and only its pidfd ever reaps it.
      cloneCall = "fork：";
      pid = ::fork();
      if (pid > 0) {
        pidfd = pidfdOpen(pid);
        if (pidfd < 0) {
          const int e = errno;
          ::kill(pid, SIGKILL);
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
          return errnoError(e, lead + "pidfd_open：");
        }
      }
    }
    if (pid == 0) childMain(plan);
    cloneErr = errno;
    if (pid > 0) heldPids().insert(pid);
  }
  if (pid < 0) return errnoError(cloneErr, lead + cloneCall);
  Process proc = Launcher::make(Fd(pidfd), pid, true);
  // Our copies of the child's ends close here; the child holds its own.
  nullFd->reset();
  outWrite->reset();
  errWrite->reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n =
        ::read(errRead.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0)
    return Child{std::move(proc),
                 std::make_shared<OutputPipe>(std::move(outRead), std::move(wake))};
  (void)proc.Wait();
  if (got < sizeof failure) return Error(lead + "子进程的错误报告不完整");
  return errnoError(failure.err, lead + stageText(failure.stage, cmd));
}

// ---------------------------------------------------------------------------
// Other processes

Result<Process> OpenProcess(int pid) {
  if (pid <= 0) return Error::posix(ESRCH, fmt::format("pidfd_open {}：", pid) + errnoText(ESRCH));
  Fd fd(pidfdOpen(pid));
  if (!fd) return errnoError(errno, fmt::format("pidfd_open {}：", pid));
  return Launcher::make(std::move(fd), pid, false);
}

namespace {

Error gone(const Process& p) {
  return Error::posix(ESRCH, fmt::format("进程 {} 已经结束", p.pid()));
}

Result<std::string> readProcFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errnoError(errno, "open " + path + "：");
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(errno, "read " + path + "：");
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1 << 20)) return Error::posix(EFBIG, "read " + path + "：太大");
  }
}

}  // namespace

Result<std::string> ProcessExe(const Process& p) {
  if (!p.valid()) return Error::posix(EBADF, "readlink：没有进程");
  const std::string path = fmt::format("/proc/{}/exe", p.pid());
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  const int e = errno;
  // Alive after the read means alive throughout, so the pid was still this
  // process's when the link was read.
  if (!p.alive()) return gone(p);
  if (n < 0) return errnoError(e, "readlink " + path + "：");
  if (static_cast<size_t>(n) >= target.size())
    return Error::posix(ENAMETOOLONG, "readlink " + path + "：" + errnoText(ENAMETOOLONG));
  target.resize(static_cast<size_t>(n));
  return target;
}

Result<uint32_t> ProcessUid(const Process& p) {
  if (!p.valid()) return Error::posix(EBADF, "status：没有进程");
  const std::string path = fmt::format("/proc/{}/status", p.pid());
  Result<std::string> text = readProcFile(path);
  if (!p.alive()) return gone(p);
  if (!text) return text.error();
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const size_t at = text->find("\nUid:");
  if (at != std::string::npos) {
    const char* s = text->c_str() + at + 5;
    while (*s == '\t' || *s == ' ') ++s;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(s, &end, 10);
    if (end != s && errno == 0 && uid <= UINT32_MAX) return static_cast<uint32_t>(uid);
  }
  return Error(path + " 里没有可读的 Uid 行");
}

// ---------------------------------------------------------------------------
// RunCollect

Status Completed::status() const {
  if (killed)
    return Error::kind(ErrorKind::Timeout, fmt::format("{} 内没结束，杀掉了", durationText(limit)));
  if (exit.signalled()) return Error(fmt::format("被信号 {} 结束", exit.signalName()));
  if (exit.code != 0) return Error(fmt::format("退出码 {}", exit.code));
  return {};
}

Result<Completed> RunCollect(const Command& cmd, std::chrono::milliseconds limit, size_t tail) {
  auto child = Launch(cmd);
  if (!child) return child.error();
  const Process& proc = child->process;
  const std::shared_ptr<OutputPipe> pipe = child->output;

  Completed done;
  done.limit = limit;
  const auto drained = Event::make();
  std::string collected;
  std::thread reader([&collected, &pipe, tail, drained] {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = pipe->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      collected.append(buf.data(), *n);
      keepTail(collected, tail);
    }
    drained->fire();
  });
  // Every way out ends the read and joins the reader.
  struct Joiner {
    std::thread& t;
    OutputPipe& p;
    void operator()() {
      p.close();
      if (t.joinable()) t.join();
    }
    ~Joiner() { (*this)(); }
  } joiner{reader, *pipe};

  Result<bool> exited = proc.WaitExited(limit.count() > 0 ? limit : std::chrono::milliseconds(-1));
  done.killed = exited && !*exited;
  // Over the limit the whole group goes; after an exit so do its leftovers
  // (a grandchild holding the pipe would keep the output open). Before the
  // reap, while the group's number is still the leader's own.
  (void)proc.Kill();
  Result<ExitStatus> status = proc.Wait();
  if (!exited) return exited.error();
  if (!status) return status.error();
  done.exit = *status;
  // What is left in the pipe, once every writer is gone.
  drained->wait(kOutputDrain);
  joiner();
  done.output = std::move(collected);
  return done;
}

Status BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return errnoError(errno, "prctl(PR_SET_CHILD_SUBREAPER)：");
  return {};
}

namespace {

// How many rounds EndOrphans makes: each ends the orphans of the round
// before's.
constexpr int kOrphanRounds = 8;

// The children of every thread of this process (an orphan comes to any one
// of them), held by pidfds. Called with heldMu held.
std::vector<std::pair<Fd, int>> unheldChildren() {
  std::vector<std::pair<Fd, int>> found;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return found;
  for (;;) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own.
    const dirent* e = ::readdir(tasks.get());
    if (e == nullptr) break;
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    Result<std::string> list = readProcFile("/proc/self/task/" + tid + "/children");
    if (!list) continue;  // a thread that just ended
    const char* p = list->c_str();
    for (;;) {
      char* end = nullptr;
      const long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      p = end;
      if (pid <= 0 || pid > INT_MAX || heldPids().count(static_cast<int>(pid))) continue;
      // Our child and not reaped: its pid is still its own.
      Fd fd(pidfdOpen(static_cast<pid_t>(pid)));
      if (fd) found.emplace_back(std::move(fd), static_cast<int>(pid));
    }
  }
  return found;
}

}  // namespace

void EndOrphans(std::chrono::milliseconds limit) {
  // One at a time: an orphan found unheld stays ours only while no one else
  // may reap it.
  static std::mutex serial;
  std::lock_guard one(serial);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < kOrphanRounds; ++round) {
    std::vector<std::pair<Fd, int>> orphans;
    {
      std::lock_guard held(heldMu());
      orphans = unheldChildren();
    }
    if (orphans.empty()) return;
    for (const auto& [fd, pid] : orphans) (void)pidfdSendSignal(fd.get(), SIGKILL, 0);
    for (const auto& [fd, pid] : orphans) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      (void)pidfdReadable(fd.get(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info,
                      WEXITED | WNOHANG) != 0 &&
             errno == EINTR) {
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

}  // namespace kh::linsys
