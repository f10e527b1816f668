// The Windows half of the stand-in sing-box: console handles, CTRL_BREAK and
// the named stop event that stands in for it under Wine, Winsock, and
// CreateProcess for the grandchild.
#include <winsock2.h>
// The socket headers come before windows.h.
#include <fmt/format.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake-singbox.h"
#include "winsys/util.h"

namespace fake {

using kh::winsys::fromWide;
using kh::winsys::Handle;
using kh::winsys::toWide;

const char* const kGoOs = "windows";
const uint32_t kMaxExitCode = 0xFFFFFFFFu;

namespace {

void writeAll(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20)), &n,
                   nullptr) ||
        n == 0)
      return;
    text.remove_prefix(n);
  }
}

}  // namespace

void err(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }
void out(std::string_view text) { writeAll(STD_OUTPUT_HANDLE, text); }

LocalTime localTime() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  TIME_ZONE_INFORMATION tz;
  const DWORD zone = GetTimeZoneInformation(&tz);
  const long bias = -tz.Bias - (zone == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, bias};
}

void sleepMs(int64_t ms) { Sleep(static_cast<DWORD>(ms)); }

uint32_t processId() { return GetCurrentProcessId(); }

int64_t perfCounter() {
  LARGE_INTEGER qpc;
  QueryPerformanceCounter(&qpc);
  return qpc.QuadPart;
}

// -D is created when missing and entered before the configuration is read,
// so a relative -c is found inside it.
std::string enterDir(const std::string& dir) {
  const std::wstring w = toWide(dir);
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // Like MkdirAll: each missing level, errors ignored.
    for (size_t i = 0; i <= w.size(); ++i)
      if (i == w.size() || ((w[i] == L'\\' || w[i] == L'/') && i > 2))
        CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
  }
  if (!SetCurrentDirectoryW(w.c_str())) return kh::winsys::errorText(GetLastError());
  return "";
}

bool readFile(const std::string& path, std::string& text, std::string& error) {
  Handle h(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       0, nullptr));
  if (!h) {
    error = kh::winsys::errorText(GetLastError());
    return false;
  }
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return true;
}

std::string currentDir() {
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(32768, cwd);
  return fromWide(std::wstring_view(cwd, n));
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(fromWide(p));
  FreeEnvironmentStringsW(block);
  return env;
}

// Windows has none of these: a script that asks fails.
bool printIds() { return false; }
bool printCaps() { return false; }
bool printFds() { return false; }

std::string spawnGrandchild(int64_t ms) {
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring line = L"\"" + std::wstring(self, n) + L"\" grandchild " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Inheriting everything is the point: the grandchild keeps our pipe open.
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi))
    return kh::winsys::errorText(GetLastError());
  Handle proc(pi.hProcess), thread(pi.hThread);
  return "";
}

// ---- the polite stop ----

namespace {

std::atomic<bool> gIgnoreBreak{false};
std::atomic<HANDLE> gStop{nullptr};

BOOL WINAPI onCtrl(DWORD type) {
  if (type == CTRL_BREAK_EVENT || type == CTRL_C_EVENT || type == CTRL_CLOSE_EVENT) {
    if (!gIgnoreBreak) SetEvent(gStop.load());
    return TRUE;
  }
  return FALSE;
}

}  // namespace

struct PoliteStop::State {
  bool ignore = false;
  Handle stop, breakEvent;
};

PoliteStop::PoliteStop(bool ignore) : state_(std::make_unique<State>()) {
  state_->ignore = ignore;
  gIgnoreBreak = ignore;
  state_->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  gStop = state_->stop.get();
  const std::wstring name =
      L"Local\\kestrune-fake-singbox-break-" + std::to_wstring(GetCurrentProcessId());
  state_->breakEvent.reset(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  // Pids are reused: a break set for an earlier process of this pid, whose
  // event someone still holds, is not meant for this one.
  if (state_->breakEvent && GetLastError() == ERROR_ALREADY_EXISTS)
    ResetEvent(state_->breakEvent.get());
  SetConsoleCtrlHandler(onCtrl, TRUE);
}

// The handler stays: a CTRL_BREAK during the exit is still handled, and
// finds no event to set.
PoliteStop::~PoliteStop() { gStop = nullptr; }

bool PoliteStop::wait(int64_t ms) {
  HANDLE waits[2] = {state_->stop.get(), state_->breakEvent.get()};
  const DWORD nWaits = state_->breakEvent ? 2 : 1;
  const DWORD w =
      WaitForMultipleObjects(nWaits, waits, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  if (w == WAIT_OBJECT_0 + 1 && state_->ignore) {
    ResetEvent(state_->breakEvent.get());
    return false;
  }
  return w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1;
}

// ---- the Clash API ----

namespace {

struct SocketTraits {
  using Value = SOCKET;
  static Value none() { return INVALID_SOCKET; }
  static bool invalid(Value v) { return v == INVALID_SOCKET; }
  static void close(Value v) { closesocket(v); }
};
using Socket = kh::winsys::Scoped<SocketTraits>;

class WinClashApi : public ClashApi {
 public:
  explicit WinClashApi(Socket s) : listener_(std::move(s)) {
    acceptor_ = std::thread([sock = listener_.get()] {
      for (;;) {
        SOCKET c = accept(sock, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        closesocket(c);
      }
    });
  }
  ~WinClashApi() override {
    listener_.reset();  // ends accept()
    if (acceptor_.joinable()) acceptor_.join();
  }

 private:
  Socket listener_;
  std::thread acceptor_;
};

}  // namespace

std::unique_ptr<ClashApi> ClashApi::listen(const std::string& host, const std::string& port,
                                           const std::string& addr, std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
    error = fmt::format("lookup {}: {}", host, kh::winsys::errorText(static_cast<DWORD>(rc)));
    return nullptr;
  }
  Socket s(socket(res->ai_family, res->ai_socktype, res->ai_protocol));
  int rc = s ? bind(s.get(), res->ai_addr, static_cast<int>(res->ai_addrlen)) : -1;
  freeaddrinfo(res);
  if (!s || rc != 0 || ::listen(s.get(), SOMAXCONN) != 0) {
    error = fmt::format("listen tcp {}: {}", addr,
                        kh::winsys::errorText(static_cast<DWORD>(WSAGetLastError())));
    return nullptr;
  }
  return std::make_unique<WinClashApi>(std::move(s));
}

}  // namespace fake

int wmain(int argc, wchar_t** argv) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kh::winsys::fromWide(argv[i]));
  const int code = fake::run(args);
  WSACleanup();
  return code;
}
