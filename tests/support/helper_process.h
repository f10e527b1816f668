// The real program's run command as a process of its own: a private pipe,
// run directory and settings file, the stand-in sing-box, and its log
// (standard error) in a file the test reads while it runs.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"
#include "pipe_fixture.h"
#include "piped_child.h"
#include "winsys/pipe.h"
#include "wire/protocol.h"

namespace khtest {

// The program under test as a UTF-8 Windows path.
inline std::string helperExePath() { return fromWide(helperExe()); }

// One pipe connection with its own buffered reader: call() sends a line and
// returns the next response line.
class HelperConn {
 public:
  explicit HelperConn(std::unique_ptr<kh::winsys::PipeConn> c)
      : conn_(std::move(c)), reader_(conn_ ? new kh::LineReader(*conn_) : nullptr) {}
  bool valid() const { return conn_ != nullptr; }
  kh::winsys::PipeConn& stream() { return *conn_; }

  bool send(std::string_view line) {
    std::string text(line);
    text += '\n';
    return conn_ && conn_->write(text.data(), text.size()).has_value();
  }
  // The next line, or "<error text>" when the stream ends or fails. A
  // program that stops answering fails the test instead of hanging it.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!reader_) return "<no connection>";
    conn_->setReadDeadline(kh::StreamClock::now() + limit);
    auto l = reader_->readLine();
    return l ? *l : "<" + l.error().message() + ">";
  }
  std::string call(std::string_view line) { return send(line) ? readLine() : "<write failed>"; }
  // True when the server closes the connection without sending anything.
  bool endsWithoutAnswer() {
    conn_->setReadDeadline(kh::StreamClock::now() + std::chrono::seconds(60));
    auto l = reader_->readLine();
    return !l && l.error().is(kh::ErrorKind::Eof);
  }
  void close() {
    reader_.reset();
    conn_.reset();
  }

 private:
  std::unique_ptr<kh::winsys::PipeConn> conn_;
  std::unique_ptr<kh::LineReader> reader_;
};

class HelperProcess {
 public:
  TempDir dir{"e2e"};
  std::string exe;
  std::string pipe;
  std::string state = dir / "state";
  std::string settings = dir / "helper.json";
  std::string singbox = fakeSingbox();
  std::string logPath = dir / "helper.log";
  std::string outPath = dir / "stdout.txt";

  explicit HelperProcess(std::string program = helperExePath()) : exe(std::move(program)) {
    static std::atomic<int> seq{0};
    pipe = "\\\\.\\pipe\\kh-e2e-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++seq) + "-" + std::to_string(GetTickCount64());
  }
  ~HelperProcess() {
    if (!process_) return;
    // What the program said is what tells a failure's story.
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "--- %s\n%s--- end of the program's log\n", logPath.c_str(),
                   log().c_str());
    // The job object of the program takes the stand-in along.
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 10000);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts `run` with the private pipe, directories and stand-in, and waits
  // until the pipe answers a hello.
  bool start() {
    if (!launch({"run", "--socket", pipe, "--singbox", singbox, "--state", state, "--settings",
                 settings})) {
      startFailure_ = "launch failed, error " + std::to_string(GetLastError());
      return false;
    }
    bool ended = false;
    const bool up = eventually(
        [&] {
          if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return ended = true;
          auto c = kh::winsys::DialPipe(pipe, std::chrono::milliseconds(200));
          if (!c) return false;
          HelperConn conn(std::move(*c));
          return conn.call(R"({"id":0,"method":"hello"})").rfind(R"({"id":0,"ok":true)", 0) == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    if (ended) {
      DWORD code = 0;
      GetExitCodeProcess(process_.get(), &code);
      startFailure_ = "ended at start with code " + std::to_string(code);
      return false;
    }
    return up;
  }

  HelperConn connect() {
    auto c = kh::winsys::DialPipe(pipe, std::chrono::seconds(10));
    return HelperConn(c ? std::move(*c) : nullptr);
  }
  // One request on a connection of its own.
  std::string call(std::string_view line) {
    HelperConn c = connect();
    return c.call(line);
  }

  // The program's log, after why start() failed when it did.
  std::string log() const {
    return startFailure_.empty() ? readFile(logPath) : startFailure_ + "\n" + readFile(logPath);
  }
  std::string out() const { return readFile(outPath); }
  // Waits until the log holds text; the log is whatever the program wrote.
  bool waitLog(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit,
                      std::chrono::milliseconds(20));
  }

  // Ctrl+C the way a console delivers it: this process joins the
  // program's console (it got one of its own, without a window) and raises
  // the event for everyone on it; its own copy is swallowed. Standard
  // handles are kept, since attaching may point them at the console.
  bool sendCtrlC() {
    static const BOOL swallowing = SetConsoleCtrlHandler(swallowCtrl, TRUE);
    if (!swallowing) return false;
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = GetStdHandle(which[i]);
    FreeConsole();
    const bool sent = AttachConsole(pid_) && GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
    for (int i = 0; i < 3; ++i) SetStdHandle(which[i], saved[i]);
    return sent;
  }

  DWORD pid() const { return pid_; }
  // Ends the program at once, as a crash or a forced end would.
  void kill() {
    TerminateProcess(process_.get(), 9);
    WaitForSingleObject(process_.get(), 10000);
  }
  // The exit code, or nothing while it still runs after limit.
  std::optional<DWORD> waitExit(std::chrono::milliseconds limit) {
    return waitExitCode(process_.get(), limit);
  }

 private:
  static BOOL WINAPI swallowCtrl(DWORD type) { return type == CTRL_C_EVENT; }

  bool launch(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    Handle err(CreateFileW(toWide(logPath).c_str(), FILE_APPEND_DATA, share, &sa, OPEN_ALWAYS, 0,
                           nullptr));
    Handle out(CreateFileW(toWide(outPath).c_str(), FILE_APPEND_DATA, share, &sa, OPEN_ALWAYS, 0,
                           nullptr));
    if (!err || !out) return false;
    std::vector<std::wstring> wargs;
    for (const auto& a : args) wargs.push_back(toWide(a));
    // Without a window the program still gets a console of its own, which
    // is where sendCtrlC raises the event.
    process_ = startProcess(toWide(exe), wargs, out.get(), err.get(), &pid_);
    return process_.valid();
  }

  Handle process_;
  DWORD pid_ = 0;
  std::string startFailure_;
};

}  // namespace khtest
