#include "winsys/proc.h"

#include <fmt/format.h>
#include <sddl.h>
#include <winternl.h>

#include <atomic>
#include <thread>

#include "base/cmdline.h"
#include "base/timefmt.h"

namespace kh::winsys {
namespace {

using AttachConsoleFn = BOOL WINAPI(DWORD);
using FreeConsoleFn = BOOL WINAPI();
using SetConsoleCtrlHandlerFn = BOOL WINAPI(PHANDLER_ROUTINE, BOOL);
using GetConsoleCPFn = UINT WINAPI();

template <class Fn>
Fn* kernel32(const char* name) {
  return systemFunc<Fn>(L"kernel32.dll", name);
}

std::mutex& consoleLock() {
  static std::mutex mu;
  return mu;
}

// The job of KillChildrenWithMe, held until the process ends.
HANDLE& keptJob() {
  static HANDLE job = nullptr;
  return job;
}

DWORD win32Pid(int pid) { return static_cast<DWORD>(pid); }

Error missingFunc(const char* name) {
  return sysError(fmt::format("{}：", name), ERROR_PROC_NOT_FOUND);
}

}  // namespace

ProcAttr ChildSysProcAttr() { return {CREATE_NEW_PROCESS_GROUP | CREATE_NEW_CONSOLE, true}; }

// The console handle slot of this process's parameters (the first pointer
// after the lengths and flags); null when it cannot be found.
static void** consoleHandleField() {
  using QueryFn = LONG WINAPI(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  auto query = systemFunc<QueryFn>(L"ntdll.dll", "NtQueryInformationProcess");
  PROCESS_BASIC_INFORMATION info{};
  if (!query ||
      query(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0 ||
      !info.PebBaseAddress || !info.PebBaseAddress->ProcessParameters)
    return nullptr;
  return &info.PebBaseAddress->ProcessParameters->Reserved2[0];
}

void* consoleMarker() {
  void** field = consoleHandleField();
  return field ? *field : nullptr;
}

bool hasConsole() {
  auto getCP = kernel32<GetConsoleCPFn>("GetConsoleCP");
  return getCP && getCP() != 0;
}

Status reattachParentConsole() {
  auto attach = kernel32<AttachConsoleFn>("AttachConsole");
  if (!attach) return missingFunc("AttachConsole");
  if (!attach(ATTACH_PARENT_PROCESS)) return lastError("AttachConsole：");
  Handle con(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!con) return lastError("CONOUT$：");
  auto keepOrConsole = [&con](DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) return h;
    const DWORD type = (h && h != INVALID_HANDLE_VALUE) ? GetFileType(h) : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return h;
    return con.get();
  };
  HANDLE out = keepOrConsole(STD_OUTPUT_HANDLE);
  HANDLE err = keepOrConsole(STD_ERROR_HANDLE);
  // A stream that now writes to the console owns that handle for the rest
  // of the process.
  if (out == con.get() || err == con.get()) (void)con.release();
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  if (!SetStdHandle(STD_ERROR_HANDLE, err)) return lastError("SetStdHandle：");
  return {};
}

Status Interrupt(int pid) {
  std::lock_guard lock(consoleLock());
  const bool had = hasConsole();
  auto attach = kernel32<AttachConsoleFn>("AttachConsole");
  auto freeConsole = kernel32<FreeConsoleFn>("FreeConsole");
  auto ctrlHandler = kernel32<SetConsoleCtrlHandlerFn>("SetConsoleCtrlHandler");
  if (!attach || !freeConsole || !ctrlHandler) return missingFunc("AttachConsole");

  // Attaching to a console may point the standard handles at it (Wine does
  // so even for redirected ones); files and pipes must survive the visit.
  struct Saved {
    DWORD which;
    HANDLE h;
  } saved[] = {
      {STD_INPUT_HANDLE, nullptr}, {STD_OUTPUT_HANDLE, nullptr}, {STD_ERROR_HANDLE, nullptr}};
  for (auto& s : saved) {
    HANDLE h = GetStdHandle(s.which);
    if (h && h != INVALID_HANDLE_VALUE &&
        (GetFileType(h) == FILE_TYPE_DISK || GetFileType(h) == FILE_TYPE_PIPE))
      s.h = h;
  }
  // Without a console of our own, the process parameters may still carry a
  // marker of how we were started (Wine's "shell, no window" one is what
  // keeps Ctrl+C coming); leaving the child's console clears it, so the
  // exact value goes back.
  void** consoleField = had ? nullptr : consoleHandleField();
  void* const consoleBefore = consoleField ? *consoleField : nullptr;
  const auto restore = [&saved, consoleField, consoleBefore] {
    for (const auto& s : saved)
      if (s.h) SetStdHandle(s.which, s.h);
    if (consoleBefore && !*consoleField) *consoleField = consoleBefore;
  };

  freeConsole();
  bool attached = false;
  DWORD lastErr = 0;
  for (int attempt = 1;; ++attempt) {
    if (attach(win32Pid(pid))) {
      attached = true;
      break;
    }
    lastErr = GetLastError();
    if (attempt >= kAttachAttempts || !ProcessAlive(pid)) break;
    Sleep(static_cast<DWORD>(kAttachPause.count()));
  }

  Status result;
  if (!attached) {
    result =
        sysError("AttachConsole：", lastErr).wrap(fmt::format("挂不到进程 {} 的控制台：", pid));
  } else {
    // Our own handler is off while we sit on the child's console, so the
    // break we send there does not stop us too.
    ctrlHandler(nullptr, TRUE);
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, win32Pid(pid)))
      result = lastError("GenerateConsoleCtrlEvent：").wrap("发 CTRL_BREAK 失败：");
    ctrlHandler(nullptr, FALSE);
    freeConsole();
  }
  restore();
  if (had) (void)reattachParentConsole();
  return result;
}

Status KillChildrenWithMe() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return lastError("CreateJobObject：");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info))
    return lastError("SetInformationJobObject：");
  if (!AssignProcessToJobObject(job.get(), GetCurrentProcess()))
    return lastError("AssignProcessToJobObject：");
  // Never closed: closing the last handle would kill this process too.
  // Windows closes it when the process ends, and then kills the children.
  keptJob() = job.release();
  return {};
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, win32Pid(pid)));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  if (!GetExitCodeProcess(h.get(), &code)) return false;
  return code == STILL_ACTIVE;
}

Status WaitProcessExit(int pid) {
  if (pid <= 0) return {};
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, win32Pid(pid)));
  if (!h) {
    // The system's own errors, here and below: the guard puts them into
    // "看不了进程 %d：%w", which says what failed.
    if (GetLastError() == ERROR_ACCESS_DENIED) return lastError("");
    return {};
  }
  if (WaitForSingleObject(h.get(), INFINITE) == WAIT_FAILED) return lastError("");
  return {};
}

Result<std::string> ProcessImage(int pid) {
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, win32Pid(pid)));
  if (!h) return lastError("OpenProcess：");
  return ProcessImageOf(h.get());
}

Result<std::string> ProcessImageOf(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n))
    return lastError("QueryFullProcessImageName：");
  buf.resize(n);
  if (size_t nul = buf.find(L'\0'); nul != std::wstring::npos) buf.resize(nul);
  return fromWide(buf);
}

Status KillProcess(int pid, uint32_t exitCode) {
  Handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, win32Pid(pid)));
  if (!h) return lastError("OpenProcess：");
  if (!TerminateProcess(h.get(), exitCode)) return lastError("TerminateProcess：");
  return {};
}

// ---------------------------------------------------------------------------
// OutputPipe

OutputPipe::OutputPipe(Handle readEnd, Handle event)
    : h_(std::move(readEnd)), event_(std::move(event)) {}

Result<size_t> OutputPipe::read(char* buf, size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  for (;;) {
    DWORD n = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return size_t{0};
      ov_ = OVERLAPPED{};
      ov_.hEvent = event_.get();
      if (ReadFile(h_.get(), buf, want, &n, &ov_)) {
        if (n > 0) return size_t{n};
        continue;  // a zero-byte write is not the end
      }
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) return size_t{0};
      if (err != ERROR_IO_PENDING) return sysError("读输出：", err);
    }
    // Outside the lock, so close() can cancel this read.
    if (!GetOverlappedResult(h_.get(), &ov_, &n, TRUE)) {
      const DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_OPERATION_ABORTED) return size_t{0};
      return sysError("读输出：", err);
    }
    if (n > 0) return size_t{n};
  }
}

void OutputPipe::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  CancelIoEx(h_.get(), nullptr);
}

bool OutputPipe::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---------------------------------------------------------------------------
// Process

Result<uint32_t> Process::Wait() const {
  auto r = WaitFor(std::chrono::milliseconds(-1));
  if (!r) return r.error();
  return **r;
}

Result<std::optional<uint32_t>> Process::WaitFor(std::chrono::milliseconds limit) const {
  const DWORD ms = limit.count() < 0
                       ? INFINITE
                       : static_cast<DWORD>(std::min<int64_t>(limit.count(), INFINITE - 1));
  const DWORD w = WaitForSingleObject(h_.get(), ms);
  if (w == WAIT_TIMEOUT) return std::optional<uint32_t>();
  if (w != WAIT_OBJECT_0) return lastError("等进程：");
  DWORD code = 0;
  if (!GetExitCodeProcess(h_.get(), &code)) return lastError("取退出码：");
  return std::optional<uint32_t>(code);
}

Status Process::Kill(uint32_t exitCode) const {
  if (!TerminateProcess(h_.get(), exitCode)) return lastError("TerminateProcess：");
  return {};
}

// ---------------------------------------------------------------------------
// Launch

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  ~AttributeList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// "D:P(A;;GA;;;<our user>)": only this account may open the pipe's other
// end, so nobody can take the single instance before we do.
Result<std::wstring> ownerOnlyPipeSDDL() {
  static std::wstring cached;
  static std::once_flag once;
  static DWORD failed = 0;
  static const char* failedCall = "";
  std::call_once(once, [] {
    const auto fail = [](const char* call) {
      failed = GetLastError();
      failedCall = call;
    };
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.receive()))
      return fail("OpenProcessToken：");
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
      return fail("GetTokenInformation：");
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid))
      return fail("ConvertSidToStringSid：");
    LocalMem owner(sid);
    cached = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  });
  if (failed) return sysError(failedCall, failed);
  return cached;
}

struct PipePair {
  std::shared_ptr<OutputPipe> reader;
  Handle writeEnd;  // inheritable, for the child
};

Result<PipePair> makeOutputPipe() {
  static std::atomic<uint64_t> seq{0};
  LARGE_INTEGER tick{};
  QueryPerformanceCounter(&tick);
  const std::wstring name =
      toWide(fmt::format("\\\\.\\pipe\\kestrune-out-{}-{}-{:x}", GetCurrentProcessId(),
                         seq.fetch_add(1), static_cast<uint64_t>(tick.QuadPart)));
  auto sddl = ownerOnlyPipeSDDL();
  if (!sddl) return sddl.error().wrap("建管道：");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return lastError("建管道：ConvertStringSecurityDescriptorToSecurityDescriptor：");
  LocalMem sdOwner(sd);
  SECURITY_ATTRIBUTES serverSa{sizeof serverSa, sd, FALSE};
  // A generous inbound quota lets a talkative child write on while the
  // reader files the previous chunk into the log.
  Handle server(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
      1 << 20, 0, &serverSa));
  if (!server) return lastError("建管道：CreateNamedPipe：");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle client(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (!client) return lastError("建管道：CreateFile：");
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return lastError("建管道：CreateEvent：");
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  if (!ConnectNamedPipe(server.get(), &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) {
      // The client end is already open, so this cannot stay pending.
      DWORD n = 0;
      if (!GetOverlappedResult(server.get(), &ov, &n, TRUE))
        return lastError("建管道：GetOverlappedResult：");
    } else if (err != ERROR_PIPE_CONNECTED) {
      return sysError("建管道：ConnectNamedPipe：", err);
    }
  }
  return PipePair{std::make_shared<OutputPipe>(std::move(server), std::move(event)),
                  std::move(client)};
}

std::wstring envBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& kv : env) {
    block += toWide(kv);
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::string ownSystemRoot() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return fromWide(std::wstring_view(buf, n));
}

}  // namespace

Result<Child> Launch(const Command& cmd) {
  const std::string lead = fmt::format("启动 {}：", cmd.path);
  if (cmd.path.empty() || hasNul(cmd.path) || hasNul(cmd.dir))
    return sysError(lead, ERROR_INVALID_PARAMETER);
  for (const auto& a : cmd.args)
    if (hasNul(a)) return sysError(lead, ERROR_INVALID_PARAMETER);

  std::wstring block;
  if (cmd.env) {
    auto env = childEnvironment(*cmd.env, ownSystemRoot());
    if (!env) return env.error().wrap(lead);
    block = envBlock(*env);
  }
  const std::wstring app = toWide(cmd.path);
  std::wstring line = toWide(quoteCmd(cmd.path, cmd.args));
  const std::wstring dir = toWide(cmd.dir);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return lastError(lead);
  PipePair pipe;
  if (cmd.output == Output::Pipe) {
    auto p = makeOutputPipe();
    if (!p) return p.error().wrap(lead);
    pipe = std::move(*p);
  }
  HANDLE out = pipe.writeEnd ? pipe.writeEnd.get() : nul.get();

  std::vector<HANDLE> inherited{nul.get()};
  if (out != nul.get()) inherited.push_back(out);
  AttributeList attrs(1);
  if (!attrs.get() || !UpdateProcThreadAttribute(
                          attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                          inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return lastError(lead);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  if (cmd.attr.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = attrs.get();
  const DWORD flags =
      cmd.attr.creationFlags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      cmd.env ? block.data() : nullptr, dir.empty() ? nullptr : dir.c_str(),
                      &si.StartupInfo, &pi))
    return lastError(lead);
  Handle thread(pi.hThread);
  // Our copies of the child's ends close here; the child holds its own.
  return Child{Process(Handle(pi.hProcess), pi.dwProcessId), std::move(pipe.reader)};
}

// ---------------------------------------------------------------------------
// RunCollect

Status Completed::status() const {
  if (killed)
    return Error::kind(ErrorKind::Timeout, fmt::format("{} 内没结束，杀掉了", durationText(limit)));
  if (exitCode != 0) return Error(fmt::format("退出码 {}", exitCode));
  return {};
}

Result<Completed> RunCollect(Command cmd, std::chrono::milliseconds limit, size_t tail) {
  cmd.output = Output::Pipe;
  auto child = Launch(cmd);
  if (!child) return child.error();
  const Process& proc = child->process;
  const std::shared_ptr<OutputPipe> pipe = child->output;

  Completed done;
  done.limit = limit;
  Handle drained(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!drained) {
    const Error err = lastError("CreateEvent：");
    (void)proc.Kill(1);
    return err;
  }
  std::string collected;
  std::thread reader([&collected, &pipe, tail, ev = drained.get()] {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = pipe->read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      collected.append(buf.data(), *n);
      keepTail(collected, tail);
    }
    SetEvent(ev);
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

  auto code = proc.WaitFor(limit.count() > 0 ? limit : std::chrono::milliseconds(-1));
  if (code && !*code) {
    done.killed = true;
    (void)proc.Kill(1);
    code = proc.WaitFor(std::chrono::milliseconds(-1));
  }
  if (!code) {
    (void)proc.Kill(1);
    return code.error();
  }
  done.exitCode = **code;
  // A grandchild may still hold the write end; give the output a moment.
  WaitForSingleObject(drained.get(), static_cast<DWORD>(kOutputDrain.count()));
  joiner();
  done.output = std::move(collected);
  return done;
}

}  // namespace kh::winsys
