#include "run_exe.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/cmdline.h"
#include "base/files.h"
#include "winsys/util.h"

namespace khtest {

using kh::winsys::Handle;

constexpr int kStartAttempts = 4;
constexpr DWORD kDllInitFailed = 0xC0000142;

std::wstring quoteArg(const std::wstring& arg) {
  return kh::winsys::toWide(kh::quoteArg(kh::winsys::fromWide(arg)));
}

static std::string drain(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

static StartCheck startCheck = nullptr;

void setStartCheck(StartCheck check) { startCheck = check; }

Handle startProcess(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE out,
                    HANDLE err, DWORD* pid, HANDLE token, HANDLE in) {
  if (startCheck && !startCheck(exe, args)) return {};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) return {};
  std::wstring cmd = quoteArg(exe);
  for (const auto& a : args) cmd += L" " + quoteArg(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in ? in : nul.get();
  si.hStdOutput = out ? out : nul.get();
  si.hStdError = err ? err : nul.get();
  PROCESS_INFORMATION pi{};
  // Under load Wine now and then fails a process creation with
  // ERROR_INTERNAL_ERROR (about once in a thousand with the cores busy); the
  // program never ran, so trying again is what the test means.
  for (int attempt = 1;; ++attempt) {
    const BOOL ok = token ? CreateProcessAsUserW(token, exe.c_str(), cmd.data(), nullptr, nullptr,
                                                 TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)
                          : CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                                           CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    if (ok) break;
    const DWORD e = GetLastError();
    fprintf(stderr, "startProcess: CreateProcess failed (error %lu), attempt %d\n", e, attempt);
    if (e != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) return {};
    Sleep(50 * attempt);
  }
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return Handle(pi.hProcess);
}

// outTo: standard output on that handle instead of a pipe of this run's.
static ExeRun runOnce(const std::wstring& exe, const std::vector<std::wstring>& args,
                      const std::string_view* input, std::optional<HANDLE> outTo, DWORD timeoutMs) {
  ExeRun r;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outR, outW, errR, errW, inR, inW;
  if (!outTo && !CreatePipe(outR.receive(), outW.receive(), &sa, 0)) return r;
  if (!CreatePipe(errR.receive(), errW.receive(), &sa, 0)) return r;
  if (input && !CreatePipe(inR.receive(), inW.receive(), &sa, 0)) return r;
  if (!outTo) SetHandleInformation(outR.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.get(), HANDLE_FLAG_INHERIT, 0);
  if (input) SetHandleInformation(inW.get(), HANDLE_FLAG_INHERIT, 0);
  Handle proc =
      startProcess(exe, args, outTo ? *outTo : outW.get(), errW.get(), nullptr, nullptr, inR.get());
  if (!proc) return r;
  outW.reset();
  errW.reset();
  inR.reset();
  // The writer stops at the first failed write: a program that reads only
  // part of its input closes the pipe when it ends.
  std::thread feed([&] {
    if (!input) return;
    std::string_view rest = *input;
    DWORD n = 0;
    while (!rest.empty() &&
           WriteFile(inW.get(), rest.data(),
                     static_cast<DWORD>(std::min<size_t>(rest.size(), 65536)), &n, nullptr))
      rest.remove_prefix(n);
    inW.reset();
  });
  std::thread t([&] { r.err = drain(errR.get()); });
  if (!outTo) r.out = drain(outR.get());
  t.join();
  feed.join();
  if (WaitForSingleObject(proc.get(), timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(proc.get(), 1);
    return r;
  }
  GetExitCodeProcess(proc.get(), &r.exitCode);
  r.ok = true;
  return r;
}

// A process whose start-up failed in the loader under Wine's load
// (STATUS_DLL_INIT_FAILED, nothing written) never ran the program either.
static ExeRun run(const std::wstring& exe, const std::vector<std::wstring>& args,
                  const std::string_view* input, std::optional<HANDLE> outTo, DWORD timeoutMs) {
  for (int attempt = 1;; ++attempt) {
    ExeRun r = runOnce(exe, args, input, outTo, timeoutMs);
    if (!r.ok || r.exitCode != kDllInitFailed || !r.out.empty() || !r.err.empty() ||
        attempt == kStartAttempts)
      return r;
    fprintf(stderr, "runExe: the program's start-up failed, attempt %d\n", attempt);
  }
}

ExeRun runExe(const std::wstring& exe, const std::vector<std::wstring>& args, DWORD timeoutMs) {
  return run(exe, args, nullptr, std::nullopt, timeoutMs);
}

ExeRun runExeWithInput(const std::wstring& exe, const std::vector<std::wstring>& args,
                       std::string_view input, DWORD timeoutMs) {
  return run(exe, args, &input, std::nullopt, timeoutMs);
}

ExeRun runExeOutputTo(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE out,
                      std::string_view input, DWORD timeoutMs) {
  return run(exe, args, &input, out, timeoutMs);
}

ExeRun runExeToFiles(const std::wstring& exe, const std::vector<std::wstring>& args,
                     const std::string& folder, HANDLE token, DWORD timeoutMs) {
  ExeRun r;
  const std::string outPath = folder + "\\out.txt", errPath = folder + "\\err.txt";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto create = [&](const std::string& p) {
    return Handle(CreateFileW(kh::winsys::toWide(p).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr));
  };
  {
    Handle out = create(outPath), err = create(errPath);
    Handle proc = startProcess(exe, args, out.get(), err.get(), nullptr, token);
    if (!proc) return r;
    out.reset();
    err.reset();
    if (WaitForSingleObject(proc.get(), timeoutMs) != WAIT_OBJECT_0) {
      TerminateProcess(proc.get(), 1);
      return r;
    }
    GetExitCodeProcess(proc.get(), &r.exitCode);
  }
  r.out = kh::readFile(outPath).value_or("");
  r.err = kh::readFile(errPath).value_or("");
  r.ok = true;
  return r;
}

std::string show(const ExeRun& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- out\n" + r.out + "--- err\n" + r.err;
}

// A path from the environment; empty when it is not set. ctest passes Unix
// paths, and Wine shows the root file system as Z:.
static std::wstring envPath(const wchar_t* name) {
  std::wstring p(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, p.data(), 32768);
  p.resize(n < 32768 ? n : 0);
  if (!p.empty() && p[0] == L'/') {
    for (auto& c : p)
      if (c == L'/') c = L'\\';
    p = L"Z:" + p;
  }
  return p;
}

// The build tree's root: tests run in a folder of their own below it, the
// stand-ins and benchmarks in tools.
static std::wstring buildRoot() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), 32768));
  self.resize(self.find_last_of(L'\\'));
  return self.substr(0, self.find_last_of(L'\\'));
}

std::wstring helperExe() {
  std::wstring p = envPath(L"KH_EXE");
  return p.empty() ? buildRoot() + L"\\kestrune-helper.exe" : p;
}

std::string toolsDir() {
  std::wstring p = envPath(L"KH_TOOLS");
  return kh::winsys::fromWide(p.empty() ? buildRoot() + L"\\tools" : p);
}

}  // namespace khtest
