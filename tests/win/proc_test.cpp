// Process control and the launcher, with real child processes (the
// stand-in sing-box and the stand-in netsh).
#include "winsys/proc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <thread>

#include "base/unicode.h"
#include "eventually.h"
#include "winsys_fixture.h"

namespace kh::winsys {
namespace {

using namespace std::chrono_literals;
using khtest::fakeBreak;
using khtest::fakeRun;
using khtest::secondsSince;
using khtest::TempDir;

// Kills a test's child on every way out.
struct Reaper {
  std::vector<int> pids;
  ~Reaper() {
    for (int pid : pids) (void)KillProcess(pid, 1);
  }
};

// Wine now and then fails a process creation with ERROR_INTERNAL_ERROR when
// the cores are busy; the program never ran, so the launch is tried again.
Child launchOk(const Command& c) {
  auto child = Launch(c);
  for (int attempt = 1; attempt < 4 && !child && child.error().systemCode() == ERROR_INTERNAL_ERROR;
       ++attempt)
    child = Launch(c);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  return child ? std::move(*child) : Child{};
}

// ---------------------------------------------------------------------------
// Interrupt

TEST(ProcInterrupt, EndedProcessFailsAtOnce) {
  TempDir dir("intr");
  Child c = launchOk(fakeRun(dir.path(), R"({"exit_after_ms":0})"));
  ASSERT_TRUE(c.process.Wait());
  // Our open handle keeps the pid from being reused.
  const auto t0 = std::chrono::steady_clock::now();
  Status s = Interrupt(c.process.pid());
  ASSERT_FALSE(s);
  EXPECT_LT(secondsSince(t0), 0.9);  // well below the second of retries
  EXPECT_EQ(s.error().message().rfind(
                fmt::format("挂不到进程 {} 的控制台：AttachConsole：", c.process.pid()), 0),
            0u)
      << s.error().message();
  EXPECT_TRUE(s.error().systemCode());
}

TEST(ProcInterrupt, LiveProcessWithoutConsoleRetriesAboutASecond) {
  TempDir dir("intr");
  Command cmd = fakeRun(dir.path(), R"({"max_life_ms":30000})");
  cmd.attr.creationFlags = DETACHED_PROCESS;
  Child c = launchOk(cmd);
  Reaper reap{{c.process.pid()}};
  const bool hadConsole = hasConsole();
  const auto t0 = std::chrono::steady_clock::now();
  Status s = Interrupt(c.process.pid());
  const double took = secondsSince(t0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind(fmt::format("挂不到进程 {} 的控制台：", c.process.pid()), 0),
            0u);
  EXPECT_GE(took, 0.9);  // 20 pauses of 50 ms
  EXPECT_LT(took, 5.0);
  // Without a console before, none after: the service stays detached.
  if (!hadConsole) {
    EXPECT_FALSE(hasConsole());
  }
  EXPECT_TRUE(ProcessAlive(c.process.pid()));
}

TEST(ProcInterrupt, ChildWithItsOwnConsole) {
  TempDir dir("intr");
  Command cmd = fakeRun(dir.path(), R"({"max_life_ms":30000})");
  cmd.attr = ChildSysProcAttr();
  EXPECT_EQ(cmd.attr.creationFlags, 0x210u);
  EXPECT_TRUE(cmd.attr.hideWindow);
  Child c = launchOk(cmd);
  Reaper reap{{c.process.pid()}};
  const bool hadConsole = hasConsole();
  // A redirected standard error (the service's log file) stays in place.
  const std::string logPath = dir.path() + "\\err.log";
  Handle log(CreateFileW(toWide(logPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(log);
  const HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, log.get());
  // Without a console of its own, the process keeps the marker of how it
  // was started (under Wine it is what lets Ctrl+C arrive).
  void* const marker = hadConsole ? nullptr : consoleMarker();
  Status s = Interrupt(c.process.pid());
  const HANDLE errAfter = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, oldErr);
  EXPECT_EQ(errAfter, log.get());
  if (!hadConsole) {
    EXPECT_EQ(consoleMarker(), marker);
  }
  if (khtest::underWine()) {
    // Wine attaches, then refuses the event itself (error 6).
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind("发 CTRL_BREAK 失败：", 0), 0u) << s.error().message();
    EXPECT_EQ(s.error().systemCode(), std::optional<uint32_t>(ERROR_INVALID_HANDLE));
  } else {
    ASSERT_TRUE(s) << s.error().message();
    auto code = c.process.WaitFor(10s);
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0u);
  }
  if (!hadConsole) {
    EXPECT_FALSE(hasConsole());
  }
}

TEST(ProcInterrupt, ConcurrentCallsAreSerialised) {
  TempDir dir("intr");
  Child c = launchOk(fakeRun(dir.path(), R"({"exit_after_ms":0})"));
  ASSERT_TRUE(c.process.Wait());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!Interrupt(c.process.pid())) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 4);
}

// This test program again, in a role of the ProcConsoleHost cases.
Command selfAs(std::string_view filter, std::string_view role, std::string_view value) {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  Command c;
  c.path = fromWide(std::wstring_view(self, n));
  c.args = {"--gtest_filter=" + std::string(filter)};
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(fromWide(p));
  FreeEnvironmentStringsW(block);
  env.push_back(std::string(role) + "=" + std::string(value));
  c.env = env;
  return c;
}

// A process on a console of its own starts a host on that console; the host
// interrupts an ended process and must be back on the console afterwards,
// its redirected standard output left alone.
TEST(ProcInterrupt, FromAConsoleTheConsoleComesBack) {
  Command parent = selfAs("ProcConsoleHost.Parent", "KH_CONSOLE_PARENT", "1");
  parent.attr = {CREATE_NEW_CONSOLE, true};
  auto r = RunCollect(parent, 60s);
  ASSERT_TRUE(r) << r.error().message();
  if (r->output.find("parent: no console") != std::string::npos)
    GTEST_SKIP() << "a new console answers GetConsoleCP with 0 here (Wine)";
  EXPECT_NE(r->output.find("host: before=1 after=1 parent-console=1 stdout-pipe=1\n"),
            std::string::npos)
      << r->output;
}

TEST(ProcConsoleHost, Parent) {
  if (khtest::envVar(L"KH_CONSOLE_PARENT").empty()) GTEST_SKIP() << "only as a helper process";
  DWORD w = 0;
  if (!hasConsole()) {
    const std::string_view none = "parent: no console\n";
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), none.data(), static_cast<DWORD>(none.size()), &w,
              nullptr);
    return;
  }
  auto r = RunCollect(
      selfAs("ProcConsoleHost.Run", "KH_CONSOLE_HOST", std::to_string(GetCurrentProcessId())), 30s);
  ASSERT_TRUE(r);
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), r->output.data(), static_cast<DWORD>(r->output.size()),
            &w, nullptr);
}

TEST(ProcConsoleHost, Run) {
  const std::string parent = khtest::envVar(L"KH_CONSOLE_HOST");
  if (parent.empty()) GTEST_SKIP() << "only as a helper process";
  const bool before = hasConsole();
  TempDir dir("console");
  auto c = Launch(fakeRun(dir.path(), R"({"exit_after_ms":0})"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->process.Wait());
  EXPECT_FALSE(Interrupt(c->process.pid()));
  const bool after = hasConsole();
  DWORD pids[64];
  const DWORD count = GetConsoleProcessList(pids, 64);
  bool shared = false;
  for (DWORD i = 0; i < count && i < 64; ++i) shared = shared || pids[i] == std::stoul(parent);
  const bool pipe = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_PIPE;
  const std::string line =
      fmt::format("host: before={:d} after={:d} parent-console={:d} stdout-pipe={:d}\n", before,
                  after, shared, pipe);
  DWORD w = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &w,
            nullptr);
}

// The stand-in's other stop channel, the seam that tests hand to the Core.
TEST(ProcInterrupt, FakeBreakStopsTheStandInPolitely) {
  TempDir dir("intr");
  Command cmd = fakeRun(dir.path(), R"({"max_life_ms":30000})");
  cmd.attr = ChildSysProcAttr();
  Child c = launchOk(cmd);
  Reaper reap{{c.process.pid()}};
  Interrupter stop = fakeBreak;
  // The event exists once the stand-in runs; retry briefly until then.
  Status s;
  khtest::eventually([&] { return bool(s = stop(c.process.pid())); }, 2s, 20ms);
  ASSERT_TRUE(s) << s.error().message();
  auto code = c.process.WaitFor(10s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
}

TEST(ProcInterrupt, StandInThatIgnoresTheBreakKeepsRunning) {
  TempDir dir("intr");
  Child c = launchOk(fakeRun(dir.path(), R"({"ignore_break":true,"max_life_ms":30000})"));
  Reaper reap{{c.process.pid()}};
  Status s = khtest::breakWhenReady(c.process.pid());
  ASSERT_TRUE(s) << s.error().message();
  auto code = c.process.WaitFor(500ms);
  ASSERT_TRUE(code);
  EXPECT_FALSE(*code);
  ASSERT_TRUE(c.process.Kill(1));
  EXPECT_EQ(*c.process.Wait(), 1u);
}

// ---------------------------------------------------------------------------
// Liveness, waiting, images, killing

TEST(ProcAlive, Table) {
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_FALSE(ProcessAlive(-12345));
  EXPECT_TRUE(ProcessAlive(static_cast<int>(GetCurrentProcessId())));

  TempDir dir("alive");
  Child gone = launchOk(fakeRun(dir.path(), R"({"exit_after_ms":0,"exit_code":3})"));
  ASSERT_TRUE(gone.process.Wait());
  EXPECT_FALSE(ProcessAlive(gone.process.pid()));

  // An exit code of 259 (STILL_ACTIVE) cannot be told from running.
  TempDir dir2("alive");
  Child odd = launchOk(fakeRun(dir2.path(), R"({"exit_after_ms":0,"exit_code":259})"));
  ASSERT_EQ(*odd.process.Wait(), 259u);
  EXPECT_TRUE(ProcessAlive(odd.process.pid()));
}

TEST(ProcWait, MissingPidReturnsAtOnceAndLiveOneWaits) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitProcessExit(0));
  EXPECT_TRUE(WaitProcessExit(-5));
  // Pids are multiples of 4; this one is never handed out.
  EXPECT_TRUE(WaitProcessExit(0x7FFFFFF3));
  EXPECT_LT(secondsSince(t0), 1.0);

  TempDir dir("wait");
  Child c = launchOk(fakeRun(dir.path(), R"({"exit_after_ms":400})"));
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitProcessExit(c.process.pid()));
  EXPECT_GE(secondsSince(t1), 0.3);
  EXPECT_FALSE(ProcessAlive(c.process.pid()));
}

TEST(ProcImage, RecognisesTheStandInByPathOnly) {
  TempDir dir("image");
  Child c = launchOk(fakeRun(dir.path(), R"({"max_life_ms":30000})"));
  Reaper reap{{c.process.pid()}};
  auto image = ProcessImage(c.process.pid());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_TRUE(SamePath(*image, khtest::fakeSingbox())) << *image;
  std::string shouted = khtest::fakeSingbox();
  for (char& ch : shouted) {
    if (ch == '\\') ch = '/';
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  EXPECT_TRUE(SamePath(*image, shouted));

  // The same program under the same file name in another folder.
  TempDir other("image copy");
  const std::string copy = other / "fake-singbox.exe";
  ASSERT_TRUE(CopyFileW(toWide(khtest::fakeSingbox()).c_str(), toWide(copy).c_str(), FALSE));
  Command cmd = fakeRun(dir.path(), R"({"max_life_ms":30000})");
  cmd.path = copy;
  Child twin = launchOk(cmd);
  reap.pids.push_back(twin.process.pid());
  auto twinImage = ProcessImage(twin.process.pid());
  ASSERT_TRUE(twinImage);
  EXPECT_TRUE(SamePath(*twinImage, copy)) << *twinImage;
  EXPECT_FALSE(SamePath(*twinImage, khtest::fakeSingbox()));
  (void)twin.process.Kill(1);
  (void)twin.process.Wait();
}

TEST(ProcImage, UnknownPidIsASystemError) {
  auto image = ProcessImage(0x7FFFFFF3);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().systemCode());
}

TEST(ProcKill, ExitCodeIsTheOneGiven) {
  TempDir dir("kill");
  Child c = launchOk(fakeRun(dir.path(), R"({"max_life_ms":30000})"));
  ASSERT_TRUE(KillProcess(c.process.pid(), 0xDEADBEEF));
  EXPECT_EQ(*c.process.Wait(), 0xDEADBEEFu);
  Status s = KillProcess(0x7FFFFFF3, 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().systemCode());
}

// Runs this test program again as a host that puts itself into the job,
// starts a stand-in, reports its pid and waits to be killed.
TEST(ProcJob, HostKilledFromOutsideTakesItsChildDown) {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  TempDir dir("job");
  Command host;
  host.path = fromWide(std::wstring_view(self, n));
  host.args = {"--gtest_filter=ProcJobHost.Run"};
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(fromWide(p));
  FreeEnvironmentStringsW(block);
  env.push_back("KH_JOB_HOST_DIR=" + dir.path());
  host.env = env;
  host.output = Output::Pipe;
  Child h = launchOk(host);
  Reaper reap{{h.process.pid()}};

  std::string seen;
  int childPid = 0;
  char buf[4096];
  for (;;) {
    auto got = h.output->read(buf, sizeof buf);
    ASSERT_TRUE(got && *got > 0) << "host ended early: " << seen;
    seen.append(buf, *got);
    if (size_t at = seen.find("child pid "); at != std::string::npos) {
      size_t end = seen.find('\n', at);
      if (end == std::string::npos) continue;
      childPid = std::stoi(seen.substr(at + 10, end - at - 10));
      break;
    }
  }
  Handle child(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(childPid)));
  ASSERT_TRUE(child) << childPid;
  reap.pids.push_back(childPid);
  ASSERT_TRUE(KillProcess(h.process.pid(), 9));
  EXPECT_EQ(WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0);
  h.output->close();
}

TEST(ProcJobHost, Run) {
  const std::string dir = khtest::envVar(L"KH_JOB_HOST_DIR");
  if (dir.empty()) GTEST_SKIP() << "only as the host of ProcJob";
  ASSERT_TRUE(KillChildrenWithMe());
  auto c = Launch(fakeRun(dir, R"({"max_life_ms":60000})"));
  ASSERT_TRUE(c);
  const std::string line = fmt::format("child pid {}\n", c->process.pid());
  DWORD w = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &w,
            nullptr);
  Sleep(60000);
}

// ---------------------------------------------------------------------------
// The launcher

TEST(ProcLaunch, ExitCodesComeBackUnsigned) {
  TempDir dir("codes");
  for (uint32_t want :
       {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xC000013Au, 0xC0000005u, 0xFFFFFFFFu}) {
    Child c =
        launchOk(fakeRun(dir.path(), fmt::format(R"({{"exit_after_ms":0,"exit_code":{}}})", want)));
    auto code = c.process.Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, want);
  }
}

TEST(ProcLaunch, ArgumentsArriveExactlyAsGiven) {
  TempDir dir("args");
  const std::string log = dir / "netsh.log";
  const std::vector<std::string> args = {
      "",       "a b",       "\"",      "a\\", "a b\\", "C:\\Program Files\\",
      "x\"y z", "中文 参数", "tab\tin", "\\\\"};
  Command c;
  c.path = khtest::fakeNetsh();
  c.args = args;
  c.env = std::vector<std::string>{"KH_FAKE_NETSH_LOG=" + log};
  Child child = launchOk(c);
  ASSERT_TRUE(child.process.Wait());
  std::string want = "--\n";
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(khtest::readFile(log), want);
}

std::vector<std::string> envLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(at, end - at);
    if (line.rfind("ENV ", 0) == 0) lines.push_back(line.substr(4));
    at = end + 1;
  }
  return lines;
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ProcLaunch, EnvironmentIsExactlyTheListPlusSystemRoot) {
  TempDir dir("env");
  SetEnvironmentVariableW(L"KH_LEAK_MARKER", L"leaked");
  const std::string root = khtest::envVar(L"SYSTEMROOT");
  Command c = fakeRun(dir.path(), R"({"exit_after_ms":0,"print_env":true})");
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir.path(),
                                   "Foo=first", "TMPDIR=" + dir.path(), "FOO=second"};
  auto r = RunCollect(c, 20s);
  SetEnvironmentVariableW(L"KH_LEAK_MARKER", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const auto env = envLines(r->output);
  EXPECT_TRUE(has(env, "PATH=/usr/bin:/bin:/usr/sbin:/sbin")) << r->output;
  EXPECT_TRUE(has(env, "HOME=" + dir.path()));
  EXPECT_TRUE(has(env, "TMPDIR=" + dir.path()));
  EXPECT_TRUE(has(env, "FOO=second"));
  EXPECT_FALSE(has(env, "Foo=first"));
  bool systemRoot = false;
  for (const auto& kv : env) {
    EXPECT_EQ(kv.find("KH_LEAK_MARKER"), std::string::npos);
    EXPECT_EQ(kv.rfind("KH_TOOLS=", 0), std::string::npos);
    if (kv.size() > 11 && equalFold(kv.substr(0, 11), "SYSTEMROOT=")) {
      systemRoot = true;
      EXPECT_TRUE(equalFold(kv.substr(11), root)) << kv;
    }
  }
  EXPECT_TRUE(systemRoot);
}

TEST(ProcLaunch, OwnSystemRootEntryIsKept) {
  TempDir dir("env");
  Command c = fakeRun(dir.path(), R"({"exit_after_ms":0,"print_env":true})");
  const std::string root = khtest::envVar(L"SYSTEMROOT");
  c.env = std::vector<std::string>{"systemroot=" + root, "X=1"};
  auto r = RunCollect(c, 20s);
  ASSERT_TRUE(r);
  int count = 0;
  for (const auto& kv : envLines(r->output))
    if (kv.size() > 11 && equalFold(kv.substr(0, 11), "SYSTEMROOT=")) ++count;
  EXPECT_EQ(count, 1) << r->output;
}

TEST(ProcLaunch, BadEnvironmentEntryFailsTheLaunch) {
  TempDir dir("env");
  Command c = fakeRun(dir.path(), "{}");
  c.env = std::vector<std::string>{"NOEQUALS"};
  auto r = Launch(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("环境变量不对"), std::string::npos);
}

TEST(ProcLaunch, WorkingDirectoryWithBlanksAndChinese) {
  TempDir base("cwd");
  const std::string dir = base / "工作 目录";
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
  Command c = fakeRun(dir, R"({"exit_after_ms":0,"print_cwd":true})");
  c.args[2] = "config.json";  // relative: found inside -D
  auto r = RunCollect(c, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0u) << r->output;
  EXPECT_NE(r->output.find("CWD " + dir + "\n"), std::string::npos) << r->output;
}

TEST(ProcLaunch, StdoutAndStderrShareOnePipe) {
  TempDir dir("pipe");
  Child c = launchOk([&] {
    Command cmd =
        fakeRun(dir.path(), R"({"exit_after_ms":0,"output":"to-stderr\n","stdout":"to-stdout\n"})");
    cmd.output = Output::Pipe;
    return cmd;
  }());
  ASSERT_TRUE(c.output);
  const std::string all = khtest::drainPipe(*c.output);
  EXPECT_NE(all.find("to-stderr\n"), std::string::npos);
  EXPECT_NE(all.find("to-stdout\n"), std::string::npos);
  EXPECT_NE(all.find("sing-box started"), std::string::npos);
  EXPECT_EQ(*c.process.Wait(), 0u);
}

TEST(ProcLaunch, MissingProgramIsASystemError) {
  Command c;
  c.path = "C:\\no\\such\\program.exe";
  auto r = Launch(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("启动 C:\\no\\such\\program.exe：", 0), 0u);
  ASSERT_TRUE(r.error().systemCode());
  EXPECT_TRUE(*r.error().systemCode() == ERROR_FILE_NOT_FOUND ||
              *r.error().systemCode() == ERROR_PATH_NOT_FOUND);
  auto collected = RunCollect(c, 1s);
  EXPECT_FALSE(collected);
}

// A handle that another thread made inheritable for its own launch must not
// end up in this child: the child would keep that pipe open.
TEST(ProcLaunch, ForeignInheritableHandlesStayBehind) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle r, w;
  ASSERT_TRUE(CreatePipe(r.receive(), w.receive(), &inherit, 0));
  TempDir dir("leak");
  Child c = launchOk(fakeRun(dir.path(), R"({"max_life_ms":30000})"));
  Reaper reap{{c.process.pid()}};
  w.reset();
  DWORD avail = 0;
  EXPECT_FALSE(PeekNamedPipe(r.get(), nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// The child has exited, its own child still holds the write end: close()
// must end the blocked read.
TEST(ProcLaunch, CloseEndsAReadThatAGrandchildHoldsOpen) {
  TempDir dir("grand");
  Command cmd =
      fakeRun(dir.path(), R"({"exit_after_ms":0,"spawn_grandchild":true,"grandchild_ms":20000})");
  cmd.output = Output::Pipe;
  Child c = launchOk(cmd);
  ASSERT_TRUE(c.output);
  std::string seen;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    seen = khtest::drainPipe(*c.output);
    ended = true;
  });
  ASSERT_TRUE(c.process.Wait());
  Sleep(300);
  EXPECT_FALSE(ended);
  const auto t0 = std::chrono::steady_clock::now();
  c.output->close();
  reader.join();
  EXPECT_LT(secondsSince(t0), 2.0);
  EXPECT_TRUE(c.output->closed());
  const size_t at = seen.find("grandchild pid ");
  ASSERT_NE(at, std::string::npos) << seen;
  (void)KillProcess(std::stoi(seen.substr(at + 15)), 1);
  // Later reads return the end at once.
  char b;
  auto again = c.output->read(&b, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(ProcRunCollect, Outcomes) {
  TempDir dir("collect");
  struct Case {
    const char* fake;
    uint32_t code;
    const char* outputHas;
    const char* statusMessage;  // nullptr: success
  } cases[] = {
      {R"({"check_output":"fine\n"})", 0, "fine\n", nullptr},
      {R"({"check_fail":"boom"})", 1, "FATAL[0000] boom\n", "退出码 1"},
      {R"({"check_exit_code":4294967295})", 0xFFFFFFFFu, "", "退出码 4294967295"},
  };
  for (const auto& c : cases) {
    auto r = RunCollect(khtest::fakeCheck(dir.path(), c.fake), 20s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->killed);
    EXPECT_EQ(r->exitCode, c.code) << c.fake;
    EXPECT_NE(r->output.find(c.outputHas), std::string::npos) << r->output;
    Status st = r->status();
    if (c.statusMessage) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.statusMessage);
      EXPECT_FALSE(st.error().exitCode()) << "must not become the helper's own exit status";
    } else {
      EXPECT_TRUE(st);
    }
  }
}

TEST(ProcRunCollect, TimeLimitKills) {
  TempDir dir("collect");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunCollect(khtest::fakeCheck(dir.path(), R"({"check_sleep_ms":20000})"), 300ms);
  ASSERT_TRUE(r);
  EXPECT_LT(secondsSince(t0), 5.0);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->exitCode, 1u);
  Status st = r->status();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
  EXPECT_EQ(st.error().message(), "300ms 内没结束，杀掉了");
}

TEST(ProcRunCollect, GrandchildHoldingTheOutputDoesNotHoldTheCaller) {
  TempDir dir("collect");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunCollect(
      fakeRun(dir.path(), R"({"exit_after_ms":0,"spawn_grandchild":true,"grandchild_ms":20000})"),
      20s);
  const double took = secondsSince(t0);
  ASSERT_TRUE(r);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(r->exitCode, 0u);
  const size_t at = r->output.find("grandchild pid ");
  ASSERT_NE(at, std::string::npos) << r->output;
  (void)KillProcess(std::stoi(r->output.substr(at + 15)), 1);
}

TEST(ProcRunCollect, LargeOutputArrivesWhole) {
  TempDir dir("collect");
  auto r = RunCollect(fakeRun(dir.path(), R"({"exit_after_ms":0,"flood_lines":50000})"), 60s);
  ASSERT_TRUE(r);
  size_t lines = 0;
  for (size_t at = 0; (at = r->output.find("DEBUG flood line ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 50000u);
  EXPECT_NE(r->output.find("DEBUG flood line 49999\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The stand-in's command-line shape, which the Core and the demo rely on.

TEST(FakeSingbox, VersionLine) {
  Command c;
  c.path = khtest::fakeSingbox();
  c.args = {"version"};
  auto r = RunCollect(c, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_EQ(r->output.rfind("sing-box version 1.13.2\n\nEnvironment: ", 0), 0u) << r->output;
}

TEST(FakeSingbox, ClashApiOpensAfterTheDelay) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  // A free port: bound, read back, released.
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(probe);
  const int port = ntohs(a.sin_port);

  TempDir dir("clash");
  const auto t0 = std::chrono::steady_clock::now();
  Child c = launchOk(fakeRun(dir.path(), R"({"listen_delay_ms":400,"max_life_ms":30000})",
                             fmt::format("127.0.0.1:{}", port)));
  Reaper reap{{c.process.pid()}};
  double upAfter = -1;
  khtest::eventually(
      [&] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        closesocket(s);
        if (ok) upAfter = secondsSince(t0);
        return ok;
      },
      10s, 20ms);
  EXPECT_GE(upAfter, 0.35);
  Status s = khtest::breakWhenReady(c.process.pid());
  ASSERT_TRUE(s) << s.error().message();
  auto code = c.process.WaitFor(10s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0u);
  WSACleanup();
}

}  // namespace
}  // namespace kh::winsys
