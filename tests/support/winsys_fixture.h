// Shared pieces of the Windows-layer tests: paths of the stand-in tools, a
// private temporary directory (TempDir, from temp_dir.h), the stand-in
// sing-box's stop event, and a few Wine-only helpers.
#pragma once

#include <winsock2.h>
// winsock2 before windows.h
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "eventually.h"
#include "run_exe.h"
#include "temp_dir.h"
#include "winsys/proc.h"
#include "winsys/util.h"

namespace khtest {

using kh::winsys::fromWide;
using kh::winsys::toWide;

inline bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::string envVar(const wchar_t* name) {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(name, buf.data(), 32768);
  return n > 0 && n < 32768 ? fromWide(std::wstring_view(buf.data(), n)) : std::string();
}

inline std::string fakeSingbox() { return toolsDir() + "\\fake-singbox.exe"; }
inline std::string fakeNetsh() { return toolsDir() + "\\fake-netsh.exe"; }

inline void writeFile(const std::string& path, std::string_view text) {
  kh::winsys::Handle h(
      CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD n = 0;
  if (h) WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

inline std::string readFile(const std::string& path) {
  kh::winsys::Handle h(CreateFileW(toWide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (h && ReadFile(h.get(), buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

inline bool exists(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether a temporary of an atomic write of path (path + ".tmp…") is left
// beside it.
inline bool temporaryLeft(const std::string& path) {
  WIN32_FIND_DATAW fd;
  const HANDLE h = FindFirstFileW(toWide(path + ".tmp*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

inline bool isDir(const std::string& path) {
  const DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A loopback TCP port that was free a moment ago.
inline int freePort() {
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

// The stand-in netsh reads its rules and writes its log where these
// variables say; launched programs inherit our environment.
struct FakeNetsh {
  TempDir dir{"netsh"};
  std::string rules = dir / "rules.txt";
  std::string log = dir / "log.txt";
  FakeNetsh() {
    SetEnvironmentVariableW(L"KH_FAKE_NETSH_RULES", toWide(rules).c_str());
    SetEnvironmentVariableW(L"KH_FAKE_NETSH_LOG", toWide(log).c_str());
  }
  ~FakeNetsh() {
    SetEnvironmentVariableW(L"KH_FAKE_NETSH_RULES", nullptr);
    SetEnvironmentVariableW(L"KH_FAKE_NETSH_LOG", nullptr);
  }
};

// The stand-in's substitute for CTRL_BREAK (Wine never delivers one).
inline kh::Status fakeBreak(int pid) {
  const std::wstring name = L"Local\\kestrune-fake-singbox-break-" + std::to_wstring(pid);
  kh::winsys::Handle ev(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!ev) return kh::winsys::lastError("打开停止事件：");
  if (!SetEvent(ev.get())) return kh::winsys::lastError("停止事件：");
  return {};
}

// The stop event exists once the stand-in runs: retry while it starts. A
// handle held for the whole loop keeps the pid from being reused by another
// test's stand-in and tells when this very process has ended.
inline kh::Status breakWhenReady(int pid) {
  kh::winsys::Handle proc(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  kh::Status s;
  eventually(
      [&] {
        return (s = fakeBreak(pid)) || !proc || WaitForSingleObject(proc.get(), 0) == WAIT_OBJECT_0;
      },
      std::chrono::seconds(3), std::chrono::milliseconds(20));
  return s;
}

// A `run` command of the stand-in with the given "fake" member (and
// optional Clash API address), its configuration written into dir.
inline kh::winsys::Command fakeRun(const std::string& dir, std::string_view fake,
                                   std::string_view clash = "") {
  std::string cfg = "{\"log\":{\"level\":\"info\"}";
  if (!clash.empty())
    cfg += ",\"experimental\":{\"clash_api\":{\"external_controller\":\"" + std::string(clash) +
           "\"}}";
  cfg += ",\"fake\":" + std::string(fake.empty() ? "{}" : fake) + "}";
  writeFile(dir + "\\config.json", cfg);
  kh::winsys::Command c;
  c.path = fakeSingbox();
  c.args = {"run", "-c", dir + "\\config.json", "-D", dir, "--disable-color"};
  c.dir = dir;
  return c;
}

inline kh::winsys::Command fakeCheck(const std::string& dir, std::string_view fake) {
  kh::winsys::Command c = fakeRun(dir, fake);
  c.args[0] = "check";
  return c;
}

// Everything a pipe gives until its end.
inline std::string drainPipe(kh::winsys::OutputPipe& p) {
  std::string all;
  char buf[65536];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Under Wine: the Unix path of a Windows path.
inline std::string unixPath(const std::string& path) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* p = fn(toWide(path).c_str());
  if (!p) return {};
  std::string out = p;
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Under Wine: runs a Unix program (Wine starts ELF files as they are) and
// waits up to 5 s for done() to hold; Wine cannot wait for such a process.
template <class Done>
bool runUnix(const std::string& program, const std::vector<std::string>& args, Done done) {
  kh::winsys::Command c;
  c.path = "Z:" + program;
  for (char& ch : c.path)
    if (ch == '/') ch = '\\';
  c.args = args;
  auto child = kh::winsys::Launch(c);
  if (!child) return false;
  return eventually(done, std::chrono::seconds(5), std::chrono::milliseconds(20));
}

// Under Wine: unlinks the Unix symbolic link at the Windows path link
// (Windows code would remove its target instead).
inline bool removeUnixLink(const std::string& link) {
  const size_t slash = link.find_last_of('\\');
  return runUnix(
      "/usr/bin/rm", {"-f", unixPath(link.substr(0, slash)) + "/" + link.substr(slash + 1)},
      [&] { return GetFileAttributesW(toWide(link).c_str()) == INVALID_FILE_ATTRIBUTES; });
}

// Under Wine: a Unix symbolic link at link (a Windows path in an existing
// directory) to target, unlinked the Unix way when it goes (Windows code
// would remove the target instead). A link to a file is what Wine cannot
// tell from a plain file.
class UnixLink {
 public:
  UnixLink(const std::string& target, const std::string& link) : link_(link) {
    const size_t slash = link.find_last_of('\\');
    unix_ = unixPath(link.substr(0, slash)) + "/" + link.substr(slash + 1);
    made_ = runUnix("/usr/bin/ln", {"-s", unixPath(target), unix_}, [&] {
      return GetFileAttributesW(toWide(link_).c_str()) != INVALID_FILE_ATTRIBUTES;
    });
  }
  ~UnixLink() { removeUnixLink(link_); }
  UnixLink(const UnixLink&) = delete;
  UnixLink& operator=(const UnixLink&) = delete;
  bool made() const { return made_; }

 private:
  std::string link_, unix_;
  bool made_ = false;
};

}  // namespace khtest
