// The Core's processes on Windows, over the winsys layer.
#include <windows.h>
// These headers need the Windows types first.
#include <bcrypt.h>
#include <tlhelp32.h>

#include <map>
#include <mutex>

#include "base/ip.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "core/core.h"
#include "core/core_windows.h"
#include "winsys/firewall.h"
#include "winsys/known_paths.h"
#include "winsys/proc.h"
#include "winsys/tcp.h"
#include "winsys/util.h"

namespace kh {
namespace {

using winsys::Handle;

using Interrupter = std::function<kh::Status(int pid)>;

// CTRL_BREAK reaches a process group by its leader's pid: the handle this
// object holds keeps that pid from passing to another process.
class WinChild final : public CoreChild {
 public:
  WinChild(winsys::Child c, Interrupter interrupt)
      : c_(std::move(c)), interrupt_(std::move(interrupt)) {}
  int pid() const override { return c_.process.pid(); }
  Result<size_t> read(char* buf, size_t size) override { return c_.output->read(buf, size); }
  void closeOutput() override { c_.output->close(); }
  Result<ChildExit> wait() override {
    Result<uint32_t> code = c_.process.Wait();
    if (!code) return code.error();
    return ChildExit{*code, ""};
  }
  kh::Status interrupt() override { return interrupt_(pid()); }
  kh::Status kill(uint32_t code) override { return c_.process.Kill(code); }

 private:
  winsys::Child c_;
  Interrupter interrupt_;
};

bool handleAlive(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }

class WinHeld final : public HeldProcess {
 public:
  WinHeld(Handle h, int pid, Interrupter interrupt)
      : h_(std::move(h)), pid_(pid), interrupt_(std::move(interrupt)) {}
  bool alive() override { return handleAlive(h_.get()); }
  kh::Status interrupt() override { return interrupt_(pid_); }
  kh::Status kill(uint32_t code) override {
    if (!TerminateProcess(h_.get(), code)) return winsys::lastError("TerminateProcess：");
    return {};
  }

 private:
  Handle h_;
  int pid_;
  Interrupter interrupt_;
};

// Handles of the processes processAlive has seen alive: while one is open
// Windows cannot give its pid to another process.
std::mutex gAliveMu;
std::map<int, Handle>& aliveTable() {
  static std::map<int, Handle> table;
  return table;
}

bool processAliveTable(int pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(gAliveMu);
  auto& table = aliveTable();
  for (auto it = table.begin(); it != table.end();) {
    if (it->first != pid && !handleAlive(it->second.get()))
      it = table.erase(it);
    else
      ++it;
  }
  if (auto it = table.find(pid); it != table.end()) {
    if (handleAlive(it->second.get())) return true;
    table.erase(it);
    return false;
  }
  Handle h(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return winsys::ProcessAlive(pid);
  if (!handleAlive(h.get())) return false;
  table.emplace(pid, std::move(h));
  return true;
}

class WinSystem final : public CoreSystem {
 public:
  explicit WinSystem(WinCoreOptions o) : o_(std::move(o)) {
    if (!o_.interrupter) o_.interrupter = winsys::Interrupt;
    if (o_.singBox.empty()) o_.singBox = installedSingBox();
    if (o_.netsh.empty()) o_.netsh = winsys::netshPath();
  }

  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) override {
    winsys::Command c;
    c.path = cmd.path;
    c.args = cmd.args;
    c.env = cmd.env;
    c.dir = cmd.dir;
    c.attr = winsys::ChildSysProcAttr();
    c.output = winsys::Output::Pipe;
    Result<winsys::Child> child = winsys::Launch(c);
    if (!child) return child.error();
    return std::unique_ptr<CoreChild>(
        std::make_unique<WinChild>(std::move(*child), o_.interrupter));
  }

  CheckOutcome runCheck(const ChildCommand& cmd, std::chrono::milliseconds limit) override {
    winsys::Command c;
    c.path = cmd.path;
    c.args = cmd.args;
    c.env = cmd.env;
    c.dir = cmd.dir;
    Result<winsys::Completed> r = winsys::RunCollect(std::move(c), limit, kCheckOutputTail);
    if (!r) return {"", r.error()};
    return {r->output, r->status()};
  }

  std::vector<std::string> platformEnv(const std::string& dir) override {
    std::vector<std::string> env;
    for (const wchar_t* name :
         {L"SystemRoot", L"windir", L"SystemDrive", L"ProgramData", L"ComSpec"}) {
      std::wstring buf(32768, L'\0');
      const DWORD n = GetEnvironmentVariableW(name, buf.data(), 32768);
      if (n > 0 && n < 32768)
        env.push_back(winsys::fromWide(name) + "=" +
                      winsys::fromWide(std::wstring_view(buf.data(), n)));
    }
    if (!dir.empty()) {
      env.push_back("TEMP=" + dir);
      env.push_back("TMP=" + dir);
    }
    return env;
  }

  // The child runs as the service: the work directory is already its own.
  kh::Status giveWorkDir(const std::string&, const ChildCredentials&) override { return {}; }
  std::string_view politeStop() const override { return "CTRL_BREAK"; }
  bool processAlive(int pid) override { return processAliveTable(pid); }

  std::unique_ptr<HeldProcess> openSingBox(int pid) override {
    Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         static_cast<DWORD>(pid)));
    if (!h) return nullptr;
    Result<std::string> image = winsys::ProcessImageOf(h.get());
    if (!image || !SamePath(*image, o_.singBox)) return nullptr;
    return std::make_unique<WinHeld>(std::move(h), pid, o_.interrupter);
  }

  bool dialable(const std::string& addr, std::chrono::milliseconds limit) override {
    const std::optional<HostPort> hp = splitHostPort(addr);
    const std::optional<uint16_t> port = hp ? winsys::TcpPort(hp->port) : std::nullopt;
    return port && winsys::DialTcp(hp->host, *port, limit);
  }

  void cleanNetwork(const CoreLog& log) override {
    const std::string name = winsys::SingTunRuleName(o_.singBox);
    Result<bool> r = winsys::DeleteFirewallRule(name, o_.netsh);
    if (!r)
      log(fmt::format("删防火墙规则「{}」失败：{}", name, r.error().message()));
    else if (*r)
      log(fmt::format("删了防火墙规则「{}」", name));
  }

 private:
  WinCoreOptions o_;
};

}  // namespace

std::shared_ptr<CoreSystem> windowsCoreSystem(WinCoreOptions opts) {
  return std::make_shared<WinSystem>(std::move(opts));
}

std::shared_ptr<CoreSystem> platformCoreSystem() { return windowsCoreSystem({}); }

std::string installedSingBox() {
  // Links resolved, so a linked helper finds the sing-box beside its target.
  auto dir = winsys::ExeDir();
  return (dir && !dir->empty() ? *dir + "\\" : std::string()) + "sing-box.exe";
}

std::vector<int> singBoxPIDs(const std::string& path) {
  std::vector<int> pids;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return pids;
  const size_t cut = path.find_last_of("\\/");
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (!equalFold(winsys::fromWide(e.szExeFile), base)) continue;
    const int pid = static_cast<int>(e.th32ProcessID);
    Result<std::string> image = winsys::ProcessImage(pid);
    if (image && SamePath(*image, path)) pids.push_back(pid);
  }
  return pids;
}

kh::Status secureRandom(void* buf, size_t n) {
  // Bound by name: bcrypt.dll is no KnownDLL, so importing it would let a
  // planted copy beside the program load first.
  using GenRandomFn = NTSTATUS WINAPI(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
  static auto* gen = winsys::systemFunc<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
  if (!gen) return winsys::sysError("BCryptGenRandom：", ERROR_PROC_NOT_FOUND);
  const NTSTATUS st = gen(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Error(fmt::format("BCryptGenRandom: 0x{:08x}", static_cast<uint32_t>(st)));
  return {};
}

}  // namespace kh
