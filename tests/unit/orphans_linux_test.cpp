// What children leave to this process as their subreaper is ended and
// reaped; a child a Process holds, running or exited, is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "linsys/fd.h"
#include "linsys/process.h"

namespace kh::linsys {
namespace {

using namespace std::chrono_literals;

Command shell(const std::string& script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

std::string readAll(OutputPipe& out) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = out.read(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(buf, *n);
  }
}

// A pidfd of pid, taken while it is sure to be the process meant.
Fd pin(int pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))); }

// Ended and reaped: the pidfd says it exited, and it is nobody's to wait for.
bool endedAndReaped(const Fd& fd) {
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info,
                  WEXITED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

TEST(EndOrphans, EndsWhatChildrenLeftButNeverAHeldChild) {
  ASSERT_TRUE(BecomeChildSubreaper());
  // Held: one exited and not yet waited for, one running.
  auto exited = Launch(shell("exit 7"));
  ASSERT_TRUE(exited) << exited.error().message();
  auto running = Launch(shell("exec sleep 60"));
  ASSERT_TRUE(running) << running.error().message();
  // A child that leaves two: one in its group, one in a session of its own
  // (out of reach of a kill of the group).
  auto parent = Launch(shell(
      "sleep 60 >/dev/null 2>&1 & echo $!; setsid sleep 60 >/dev/null 2>&1 & echo $!; exit 0"));
  ASSERT_TRUE(parent) << parent.error().message();
  std::istringstream pids(readAll(*parent->output));
  int inGroup = 0, ownSession = 0;
  pids >> inGroup >> ownSession;
  ASSERT_GT(inGroup, 0);
  ASSERT_GT(ownSession, 0);
  // Pinned while their parent is not yet reaped: the pids are theirs.
  std::vector<Fd> left;
  left.push_back(pin(inGroup));
  left.push_back(pin(ownSession));
  ASSERT_TRUE(parent->process.Wait());
  // One given up unreaped while it runs is held by no one any more.
  int droppedPid = 0;
  Fd dropped;
  {
    auto d = Launch(shell("exec sleep 60"));
    ASSERT_TRUE(d) << d.error().message();
    droppedPid = d->process.pid();
    dropped = pin(droppedPid);
  }
  left.push_back(std::move(dropped));
  for (const Fd& fd : left) ASSERT_TRUE(fd);
  ASSERT_TRUE(exited->process.WaitExited(10s).value_or(false));

  EndOrphans();

  for (const Fd& fd : left) EXPECT_TRUE(endedAndReaped(fd));
  EXPECT_TRUE(running->process.alive());
  auto code = exited->process.Wait();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->code, 7);
  ASSERT_TRUE(running->process.Kill());
  auto killed = running->process.Wait();
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(killed->signal, SIGKILL);
  // Nothing is left to end.
  EndOrphans(0ms);
}

}  // namespace
}  // namespace kh::linsys
