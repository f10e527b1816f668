// The Linux stand-in sing-box: what its script means, as the Linux tests of
// the Core and the service will rely on it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "linsys/fd.h"
#include "linux_run.h"
#include "temp_dir.h"

namespace {

using kh::linsys::Fd;
using khtest::runProgram;
using khtest::show;
using khtest::TempDir;
using namespace std::chrono_literals;

std::string fakeSingbox() { return khtest::toolsDir() + "/fake-singbox"; }

// config.json in dir with the "fake" member and, when port is given, a
// Clash API on loopback.
std::string writeConfig(const TempDir& dir, std::string_view fake, int port = 0) {
  std::string cfg = R"({"log":{"level":"info"})";
  // A port of 0 leaves the Clash API out of the configuration altogether, so runs that don't need
  // it reserve no port.
  if (port)
    cfg += R"(,"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
           std::to_string(port) + R"("}})";
  // The fake text is pasted in as it stands, so it must be a complete JSON value: "{}" gives
  // {"log":{"level":"info"},"fake":{}}.
  cfg += R"(,"fake":)" + std::string(fake) + "}";
  const std::string path = dir / "config.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is whole
  // before a program is started on it.
  std::ofstream(path) << cfg;
  return path;
}

// Building the arguments also writes config.json into dir; a second call on the same dir replaces
// the first script.
std::vector<std::string> runArgs(const TempDir& dir, std::string_view fake, int port = 0) {
  return {fakeSingbox(),    "run", "-c", writeConfig(dir, fake, port), "-D", dir.path(),
          "--disable-color"};
}

// The lines that start with prefix, without it.
std::vector<std::string> linesOf(const std::string& text, std::string_view prefix) {
  // With the prefix "ENV ", the text "ENV A=1\nx\nENV B=2" gives "A=1" and "B=2". The prefix must
  // stand at the line's start, and order and duplicates are kept.
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // Text after the last newline counts as a line too, so output read halfway can yield a cut
    // one.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return lines;
}

bool canConnect(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A stand-in left running: its output read while the test waits, signals
// sent by pid, its exit seen through a pidfd. Killed and reaped at the end.
class StandIn {
 public:
  // extraFd, when given, is inherited as descriptor 3.
  explicit StandIn(const std::vector<std::string>& argv, int extraFd = -1) {
    int out[2], err[2];
    // Giving up here or at the next pipe leaves pid_ at -1, which started() reports. O_CLOEXEC
    // keeps the original pipe ends out of the child; it gets just the copies made by dup2.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    out_.reset(out[0]);
    // The write ends are closed here when the constructor returns. If the parent kept them, the
    // pipes would never reach end of file and outputClosed() could not become true.
    Fd outW(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    err_.reset(err[0]);
    Fd errW(err[1]);
    // Frees the file actions on both ways out after the spawn.
    struct Actions {
      posix_spawn_file_actions_t fa;
      Actions() { posix_spawn_file_actions_init(&fa); }
      ~Actions() { posix_spawn_file_actions_destroy(&fa); }
    } act;
    posix_spawn_file_actions_addopen(&act.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&act.fa, outW.get(), 1);
    posix_spawn_file_actions_adddup2(&act.fa, errW.get(), 2);
    // Comes after the output copies, because in the child descriptor 3 may itself be one of the
    // pipe ends. extraFd must therefore be above 2, as 0 to 2 have been replaced by now.
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&act.fa, extraFd, 3);
    // Nothing else: ctest hands its own descriptors to the test.
    posix_spawn_file_actions_addclosefrom_np(&act.fa, extraFd >= 0 ? 4 : 3);
    // The pointers lead into argv's own strings, which outlive the spawn call; the list must end
    // in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    const int rc = ::posix_spawn(&pid_, args[0], &act.fa, nullptr, args.data(), environ);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    // The pid cannot have been reused yet, even if the child has already ended: it stays a zombie
    // until this class waits for it.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~StandIn() {
    // A status means that the child was already reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws = 0;
      ::waitpid(pid_, &ws, 0);
    }
  }
  // A copy would kill and reap the same child a second time.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The pidfd is required as well, since pump() learns of the exit through it.
  bool started() const { return pid_ > 0 && pidfd_; }
  pid_t pid() const { return pid_; }
  // Holds what pump() has read so far; nothing is read between its calls.
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }
  std::string shown() const {
    return "--- stdout\n" + outText_ + "--- stderr\n" + errText_ + "---\n";
  }
  // True once pump() has met the end of both pipes. That needs every holder of the write ends
  // gone, not just the child itself.
  bool outputClosed() const { return !out_ && !err_; }
  // Call it only on a started child: kill() takes pid -1 to mean every process the caller may
  // signal.
  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads what comes until done() holds or limit has passed; done()'s last
  // answer.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // One deadline for the whole call, so steady output cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Asked before the clock is looked at, so what the last round read still counts. It is asked
      // again only when poll wakes, for output, an exit or the limit; a condition that shows in
      // none of these is noticed late.
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // poll skips a negative descriptor. After the exit has been taken the pidfd would stay
      // readable and wake each round at once, so it is left out.
      pollfd p[3] = {{out_.get(), POLLIN, 0},
                     {err_.get(), POLLIN, 0},
                     {status_ ? -1 : pidfd_.get(), POLLIN, 0}};
      // After EINTR the revents are still zero, so the steps below do nothing and the loop polls
      // again with the time left.
      if (::poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return done();
      // The pipes are read before the exit is taken, so output already reported by this poll is in
      // the text when done() sees the status.
      drain(p[0], out_, outText_);
      drain(p[1], err_, errText_);
      if (p[2].revents) {
        int ws = 0;
        // Reaps the child, which can happen just once; status_ then keeps later rounds and the
        // destructor from waiting again. Death by SIGKILL gives 128 + 9 = 137.
        if (::waitpid(pid_, &ws, WNOHANG) == pid_)
          status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      }
    }
  }
  bool waitForErr(std::string_view text, std::chrono::milliseconds limit = 10s) {
    // Searches everything read since the start, so a line that came earlier satisfies it at once.
    return pump([&] { return errText_.find(text) != std::string::npos; }, limit);
  }
  // The exit status (128 + n for signal n), or nothing while it runs on.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s) {
    // Goes on reading both pipes while it waits, so a child with much to print does not block on a
    // full pipe.
    pump([&] { return status_.has_value(); }, limit);
    return status_;
  }

 private:
  static void drain(const pollfd& p, Fd& fd, std::string& into) {
    // POLLHUP can come without POLLIN once the writers are gone. It must lead to a read too, or
    // the pipe would never be closed here and poll would keep returning at once.
    if (!fd || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[65536];
    // One read per round: poll has reported the pipe, so this does not block, while a second read
    // might. Zero bytes or a real error closes the pipe; EINTR leaves it for the next round.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0)
      into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      fd.reset();
  }

  pid_t pid_ = -1;
  Fd out_, err_, pidfd_;
  std::string outText_, errText_;
  std::optional<int> status_;
};

// ---------------------------------------------------------------------------
// Runs that end by themselves: exit status and output.

TEST(FakeSingboxLinux, ScriptedRunsEndAsScripted) {
  struct Case {
    const char* name;
    const char* command;  // version, check, run, or another word
    const char* fake;
    // Linux passes on the low 8 bits of an exit code: 256 would arrive as 0. The rows with larger
    // codes therefore expect a refusal with status 1.
    int status;
    // Each text is looked for on its own; their order is not checked.
    std::vector<std::string> errHas;
    std::string out;  // stdout whole; "*": not compared
  } cases[] = {
      {"version like the real one",
       "version",
       "{}",
       0,
       {},
       "sing-box version 1.13.2\n\nEnvironment: go1.25.5 linux/amd64\n"},
      {"check passes",
       "check",
       R"({"check_output":"fine\n","check_output_repeat":3})",
       0,
       {"fine\nfine\nfine\n"},
       ""},
      {"check fails with a FATAL line",
       "check",
       R"({"check_fail":"boom"})",
       1,
       {"FATAL[0000] boom\n"},
       ""},
      {"check exits with a code", "check", R"({"check_exit_code":3})", 3, {}, ""},
      {"check code above 255 is refused",
       "check",
       R"({"check_exit_code":4294967295})",
       1,
       {"FATAL[0000] fake: check_exit_code 4294967295 is more than this system's largest exit "
        "code 255\n"},
       ""},
      {"run exits with its code and prints",
       "run",
       R"({"exit_after_ms":0,"exit_code":7,"output":"to-stderr\n","stdout":"to-stdout\n"})",
       7,
       {"to-stderr\n", " INFO sing-box started (0.01s)\n", " ERROR fake: exiting with code 7\n"},
       "to-stdout\n"},
      {"run exits after a while",
       "run",
       R"({"exit_after_ms":200,"exit_code":255})",
       255,
       {"fake: exiting with code 255\n"},
       ""},
      {"run code above 255 is refused",
       "run",
       R"({"exit_after_ms":0,"exit_code":256})",
       1,
       {"fake: exit_code 256 is more than this system's largest exit code 255\n"},
       ""},
      {"run ends itself at max_life_ms",
       "run",
       R"({"max_life_ms":200})",
       1,
       {" ERROR fake: max_life_ms reached\n"},
       ""},
      {"long line",
       "run",
       R"({"exit_after_ms":0,"long_line":200000})",
       0,
       {"\n" + std::string(200000, 'x') + "\n"},
       ""},
      {"flood",
       "run",
       R"({"exit_after_ms":0,"flood_lines":30000})",
       0,
       {"DEBUG flood line 0\n", "DEBUG flood line 29999\n"},
       ""},
      {"unknown command",
       "serve",
       "{}",
       1,
       {"Error: unknown command \"serve\" for \"sing-box\"\n", "FATAL[0000] unknown command"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("fake");
    // All commands get the same options, even version and the unknown word.
    const auto r = runProgram({fakeSingbox(), c.command, "-c", writeConfig(dir, c.fake), "-D",
                               dir.path(), "--disable-color"});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, c.status) << show(r);
    for (const auto& want : c.errHas) EXPECT_NE(r.err.find(want), std::string::npos) << show(r);
    // For version the expected text need only be the beginning of stdout; for the others stdout
    // must match whole.
    if (std::string_view(c.command) == "version")
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << show(r);
    else
      EXPECT_EQ(r.out, c.out) << show(r);
  }
}

// -D is created level by level and entered before -c is read, so a
// relative -c is found inside it; a missing file is one FATAL line.
TEST(FakeSingboxLinux, DirectoryIsCreatedAndEnteredFirst) {
  TempDir dir("fake");
  writeConfig(dir, R"({"exit_after_ms":0,"print_cwd":true})");
  // The relative name can only be found if -D was entered first, as the test itself runs
  // elsewhere.
  auto r = runProgram({fakeSingbox(), "run", "-D", dir.path(), "-c", "config.json"});
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(linesOf(r.err, "CWD "), std::vector<std::string>{dir.path()}) << show(r);

  // Neither a nor a/b exists yet. The configuration is then named by its full path, because the
  // new folder holds none.
  const std::string fresh = dir / "a/b";
  r = runProgram({fakeSingbox(), "run", "-D", fresh, "-c", dir / "config.json"});
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(linesOf(r.err, "CWD "), std::vector<std::string>{fresh}) << show(r);

  // The folder exists from the run before but has no config.json, so the same relative name now
  // fails.
  r = runProgram({fakeSingbox(), "check", "-D", fresh, "-c", "config.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "FATAL[0000] read config at config.json: open config.json: no such file or "
            "directory\n");
}

// ---------------------------------------------------------------------------
// What the process was given, for the tests of what the service gives it.

TEST(FakeSingboxLinux, EnvironmentIsPrintedExactly) {
  TempDir dir("fake");
  // A name with a space and an empty value are included, and the comparison below covers order as
  // well: nothing may be added, dropped or moved.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(),
                                        "WITH SPACE=a b", "EMPTY="};
  const auto r = runProgram(runArgs(dir, R"({"exit_after_ms":0,"print_env":true})"), {}, env);
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(linesOf(r.err, "ENV "), env) << show(r);
}

// Only what it inherited is listed: neither the configuration it read nor
// anything else of its own.
TEST(FakeSingboxLinux, DescriptorsAreThoseItWasGiven) {
  TempDir dir("fake");
  Fd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(extra);
  StandIn s(runArgs(dir, R"({"exit_after_ms":0,"print_fds":true})"), extra.get());
  ASSERT_TRUE(s.started());
  ASSERT_EQ(s.waitExit(), 0) << s.shown();
  const auto fds = linesOf(s.err(), "FD ");
  ASSERT_EQ(fds.size(), 4u) << s.shown();
  EXPECT_EQ(fds[0], "0 /dev/null");
  // The number in brackets is the pipe's inode, which differs from run to run.
  EXPECT_TRUE(std::regex_match(fds[1], std::regex("1 pipe:\\[[0-9]+\\]"))) << fds[1];
  EXPECT_TRUE(std::regex_match(fds[2], std::regex("2 pipe:\\[[0-9]+\\]"))) << fds[2];
  EXPECT_EQ(fds[3], "3 /dev/null");
}

// Under another user with an ambient capability, as the service will start
// sing-box: the lines show that user and that capability.
TEST(FakeSingboxLinux, IdsAndCapabilitiesAreThoseItRunsWith) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir dir("fake");
  // The kernel allows an ambient capability only while it is also inheritable, so both options are
  // needed.
  std::vector<std::string> argv = {"/usr/bin/setpriv",      "--reuid=65534",
                                   "--regid=65534",         "--clear-groups",
                                   "--inh-caps=+net_admin", "--ambient-caps=+net_admin"};
  for (const auto& a : runArgs(dir, R"({"exit_after_ms":0,"print_ids":true,"print_caps":true})"))
    argv.push_back(a);
  const auto r = runProgram(argv);
  ASSERT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(linesOf(r.err, "UID "), std::vector<std::string>{"65534 65534 65534"}) << show(r);
  EXPECT_EQ(linesOf(r.err, "GID "), std::vector<std::string>{"65534 65534 65534"});
  // The prefix has no space after it: a bare "GROUPS" line leaves "", while any group listed would
  // leave more.
  EXPECT_EQ(linesOf(r.err, "GROUPS"), std::vector<std::string>{""});
  const auto pids = linesOf(r.err, "PIDS ");
  ASSERT_EQ(pids.size(), 1u);
  // setpriv execs the stand-in: its parent is this test.
  EXPECT_TRUE(std::regex_match(
      pids[0], std::regex("[0-9]+ " + std::to_string(::getpid()) + " [0-9]+ [0-9]+")))
      << pids[0];
  const auto caps = linesOf(r.err, "CAP ");
  // CAP_NET_ADMIN is bit 12, and 1 << 12 is hex 1000. Whole lines are compared, so a further
  // capability in one of these sets fails too.
  for (const char* want : {"CapInh 0000000000001000", "CapEff 0000000000001000",
                           "CapAmb 0000000000001000", "NoNewPrivs 0"})
    EXPECT_NE(std::find(caps.begin(), caps.end(), want), caps.end()) << want << "\n" << show(r);
}

// ---------------------------------------------------------------------------
// Runs that last: the Clash API, the polite stop, the grandchild.

TEST(FakeSingboxLinux, ClashApiOpensAfterTheDelayAndStopEndsTheRun) {
  const int port = khtest::freePort();
  ASSERT_NE(port, 0);
  TempDir dir("fake");
  const auto t0 = std::chrono::steady_clock::now();
  StandIn s(runArgs(dir, R"({"listen_delay_ms":400,"close_delay_ms":300})", port));
  ASSERT_TRUE(s.started());
  // Stays negative when no connection succeeds, which makes the check after the pump fail.
  double upAfter = -1;
  s.pump(
      [&] {
        if (!canConnect(port)) return false;
        upAfter = secondsSince(t0);
        return true;
      },
      10s);
  EXPECT_GE(upAfter, 0.35) << s.shown();
  ASSERT_TRUE(s.waitForErr("restful api listening at 127.0.0.1:" + std::to_string(port)))
      << s.shown();
  EXPECT_TRUE(canConnect(port));  // and again: the acceptor goes on
  const auto stopAt = std::chrono::steady_clock::now();
  s.signal(SIGTERM);
  EXPECT_EQ(s.waitExit(), 0) << s.shown();
  EXPECT_GE(secondsSince(stopAt), 0.25);  // close_delay_ms
  EXPECT_NE(s.err().find("INFO sing-box closing\n"), std::string::npos) << s.shown();
  EXPECT_NE(s.err().find("INFO sing-box closed\n"), std::string::npos);
  EXPECT_FALSE(canConnect(port));
}

TEST(FakeSingboxLinux, PoliteStopsAndTheirRefusal) {
  struct Case {
    const char* name;
    const char* fake;
    int sig;
    bool stops;
  } cases[] = {
      {"SIGTERM stops", "{}", SIGTERM, true},
      {"SIGINT stops", "{}", SIGINT, true},
      {"SIGTERM before the API is up stops", R"({"listen_delay_ms":60000})", SIGTERM, true},
      {"SIGTERM ignored", R"({"ignore_break":true})", SIGTERM, false},
      {"SIGINT ignored", R"({"ignore_break":true})", SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("fake");
    StandIn s(runArgs(dir, c.fake, khtest::freePort()));
    ASSERT_TRUE(s.started());
    // Once this line is out, the stop signals are caught.
    ASSERT_TRUE(s.waitForErr("INFO network: updated default interface")) << s.shown();
    s.signal(c.sig);
    if (c.stops) {
      EXPECT_EQ(s.waitExit(), 0) << s.shown();
      continue;
    }
    // An empty optional means still running; an exit would end the wait early and fail here.
    EXPECT_FALSE(s.waitExit(500ms)) << s.shown();
    s.signal(c.sig);  // a second one is dropped too
    EXPECT_FALSE(s.waitExit(300ms)) << s.shown();
    EXPECT_TRUE(s.waitForErr("sing-box started"));
    // SIGKILL cannot be caught or ignored, so it ends even a run that refuses the polite stops.
    s.signal(SIGKILL);
    EXPECT_EQ(s.waitExit(), 128 + SIGKILL);
  }
}

// The stand-in exits at once; the copy it started holds the output open
// until it ends, and the stand-in's stop handling has not stuck to it.
TEST(FakeSingboxLinux, GrandchildKeepsTheOutputOpen) {
  // Orphans come to this test, to be reaped here: PID 1 here reaps nothing.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir("fake");
  StandIn s(runArgs(dir, R"({"exit_after_ms":0,"spawn_grandchild":true,"grandchild_ms":20000})"));
  ASSERT_TRUE(s.started());
  ASSERT_EQ(s.waitExit(), 0) << s.shown();
  // The exit may be seen before this line has been read, so the wait is for a complete line.
  ASSERT_TRUE(s.pump([&] { return s.out().find('\n') != std::string::npos; }, 10s)) << s.shown();
  std::smatch m;
  // The matches point into this string, so it is a copy that later reads cannot change.
  const std::string out = s.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("grandchild pid ([0-9]+)\n"))) << s.shown();
  // Ends the grandchild when a failed ASSERT leaves the test early; a pid of -1 disarms it.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } grandchild{std::stoi(m[1])};
  EXPECT_FALSE(s.pump([&] { return s.outputClosed(); }, 500ms));
  ::kill(grandchild.pid, SIGTERM);
  int ws = 0;
  ASSERT_EQ(::waitpid(grandchild.pid, &ws, 0), grandchild.pid);
  // Reaped above: the number may be reused, so the guard must no longer signal it.
  grandchild.pid = -1;
  // Ended by the signal itself, not by an exit code, which shows that no stop handler was in
  // place.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  EXPECT_TRUE(s.pump([&] { return s.outputClosed(); }, 5s));
}

// "tick n" carries CLOCK_MONOTONIC, which a reader compares with its own.
TEST(FakeSingboxLinux, TicksCarryTheMonotonicClock) {
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, to stay in 64 bits: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  TempDir dir("fake");
  // Read before the start, and again after the last output was taken, so each tick must fall
  // strictly between the two.
  const int64_t before = now();
  StandIn s(runArgs(dir, R"({"tick_ms":50})"));
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.pump([&] { return linesOf(s.err(), "tick ").size() >= 3; }, 10s)) << s.shown();
  const int64_t after = now();
  const auto ticks = linesOf(s.err(), "tick ");
  int64_t last = before;
  // Starting from before, each tick must be later than the one ahead of it.
  for (const auto& t : ticks) {
    const int64_t n = std::stoll(t);
    EXPECT_GT(n, last) << t;
    EXPECT_LT(n, after) << t;
    last = n;
  }
}

}  // namespace
