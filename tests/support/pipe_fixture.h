// Pieces shared by the pipe, peer, server and ctl tests: unique pipe names,
// a restricted (non-administrator) token, and a client in a process of its
// own started with a chosen token.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "run_exe.h"
#include "winsys/util.h"
#include "winsys_fixture.h"

namespace khtest {

using kh::winsys::Handle;

// A pipe name no other test (or test process) uses.
inline std::string pipeName(std::string_view tag) {
  static std::atomic<int> seq{0};
  return "\\\\.\\pipe\\kh-test-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) +
         "-" + std::to_string(++seq);
}

inline std::string pipeClientExe() { return toolsDir() + "\\pipe-client.exe"; }

// This process's token with the Administrators group made deny-only: a
// caller that is not an administrator, also under Wine.
inline Handle restrictedToken() {
  Handle self;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY,
                        self.receive()))
    return {};
  BYTE sidBuf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sidBuf;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuf, &size)) return {};
  SID_AND_ATTRIBUTES disable{sidBuf, 0};
  Handle restricted;
  if (!CreateRestrictedToken(self.get(), 0, 1, &disable, 0, nullptr, 0, nullptr,
                             restricted.receive()))
    return {};
  return restricted;
}

// The same token as one AccessCheck takes.
inline Handle impersonationOf(HANDLE token) {
  Handle dup;
  if (!DuplicateToken(token, SecurityImpersonation, dup.receive())) return {};
  return dup;
}

// A client process; its standard output is collected by finish().
struct ClientProc {
  Handle process;
  DWORD pid = 0;
  Handle outRead;
  std::string seen;  // printed so far, as output() found it
  bool started() const { return process.valid(); }

  // What it has printed so far, without waiting.
  const std::string& output() {
    DWORD avail = 0;
    while (PeekNamedPipe(outRead.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      std::string buf(avail, '\0');
      DWORD n = 0;
      if (!ReadFile(outRead.get(), buf.data(), avail, &n, nullptr) || n == 0) break;
      seen.append(buf, 0, n);
    }
    return seen;
  }

  // Waits for the end; returns all it printed and sets exitCode.
  std::string finish(DWORD& exitCode, DWORD limitMs = 20000) {
    std::string text = seen;
    std::thread reader([&] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(outRead.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    });
    if (WaitForSingleObject(process.get(), limitMs) != WAIT_OBJECT_0)
      TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), INFINITE);
    reader.join();
    exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    return text;
  }
};

// Starts exe with args, as the given primary token (null: as this process).
inline ClientProc startClient(const std::string& exe, const std::vector<std::string>& args,
                              HANDLE token = nullptr) {
  ClientProc c;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outWrite;
  if (!CreatePipe(c.outRead.receive(), outWrite.receive(), &sa, 0)) return c;
  SetHandleInformation(c.outRead.get(), HANDLE_FLAG_INHERIT, 0);
  std::vector<std::wstring> wargs;
  for (const auto& a : args) wargs.push_back(toWide(a));
  c.process = startProcess(toWide(exe), wargs, outWrite.get(), nullptr, &c.pid, token);
  return c;
}

}  // namespace khtest
