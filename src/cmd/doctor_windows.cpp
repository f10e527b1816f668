// doctor: the real probes. Each one only reads and keeps its own time
// limit, so the whole look ends within about five seconds even when the
// service hangs; sing-box's version is asked for while the pipe is.
#include <fmt/format.h>
#include <windows.h>

#include <future>

#include "base/files.h"
#include "base/options.h"
#include "base/unicode.h"
#include "cmd/client.h"
#include "cmd/commands.h"
#include "cmd/doctor.h"
#include "cmd/netwatch.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "winsys/dir_rules.h"
#include "winsys/known_paths.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/registry.h"
#include "winsys/tcp.h"
#include "winsys/util.h"
#include "winsys/wininet.h"
#include "wire/singbox.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using winsys::ScHandle;

constexpr std::chrono::milliseconds kSingBoxLimit{2000};
constexpr std::chrono::milliseconds kConnectLimit{300};

ServiceProbe probeService() {
  ServiceProbe p;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    p.error = winsys::errorText(GetLastError());
    return p;
  }
  ScHandle svc(
      OpenServiceW(scm.get(), L"KestruneHelper", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!svc) {
    const DWORD err = GetLastError();
    if (err != ERROR_SERVICE_DOES_NOT_EXIST) p.error = winsys::errorText(err);
    return p;
  }
  p.installed = true;
  DWORD size = 0;
  QueryServiceConfigW(svc.get(), nullptr, 0, &size);
  std::vector<unsigned long long> cfgBuf(size / sizeof(unsigned long long) + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(cfgBuf.data());
  if (!QueryServiceConfigW(svc.get(), cfg, static_cast<DWORD>(cfgBuf.size() * 8), &size)) {
    p.error = winsys::errorText(GetLastError());
    return p;
  }
  p.startType = cfg->dwStartType;
  if (cfg->lpBinaryPathName) p.program = commandProgram(winsys::fromWide(cfg->lpBinaryPathName));

  SERVICE_STATUS_PROCESS st{};
  if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                            sizeof st, &size)) {
    p.error = winsys::errorText(GetLastError());
    return p;
  }
  p.state = st.dwCurrentState;
  p.pid = st.dwProcessId;
  p.win32Exit = st.dwWin32ExitCode;
  p.serviceExit = st.dwServiceSpecificExitCode;

  // Wine keeps no restart actions and cannot be asked: unknown then.
  size = 0;
  QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &size);
  std::vector<unsigned long long> faBuf(size / sizeof(unsigned long long) + 1);
  if (size && QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                   reinterpret_cast<BYTE*>(faBuf.data()),
                                   static_cast<DWORD>(faBuf.size() * 8), &size)) {
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(faBuf.data());
    bool restarts = false;
    for (DWORD i = 0; i < fa->cActions; ++i)
      restarts = restarts || fa->lpsaActions[i].Type == SC_ACTION_RESTART;
    p.restartActions = restarts;
  }
  return p;
}

PipeReply pipeCall(std::string_view method, std::string_view params,
                   std::chrono::milliseconds limit, std::optional<uint32_t> owner) {
  PipeReply r;
  const auto deadline = StreamClock::now() + limit;
  auto conn = winsys::DialPipe(kDefaultPipeName, limit);
  if (!conn) {
    r.error = conn.error().message();
    switch (conn.error().systemCode().value_or(0)) {
      case ERROR_FILE_NOT_FOUND:
        r.outcome = PipeOutcome::absent;
        break;
      case ERROR_PIPE_BUSY:
        r.outcome = PipeOutcome::busy;
        break;
      case ERROR_ACCESS_DENIED:
        r.outcome = PipeOutcome::denied;
        break;
      default:
        r.outcome = PipeOutcome::failed;
    }
    return r;
  }
  winsys::PipeConn& c = **conn;
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(c.handle(), &server)) r.serverPid = server;
  // Nothing is said to a process that is not the service.
  if (owner && r.serverPid != 0 && r.serverPid != *owner) {
    r.outcome = PipeOutcome::stranger;
    return r;
  }
  c.setDeadline(deadline);
  doctorExchange(c, method, params, r);
  return r;
}

SingBoxProbe probeSingBox() {
  SingBoxProbe p;
  p.path = installedSingBox();
  const DWORD attrs = GetFileAttributesW(winsys::toWide(p.path).c_str());
  p.present = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (!p.present) return p;
  winsys::Command cmd;
  cmd.path = p.path;
  cmd.args = {"version"};
  auto done = winsys::RunCollect(cmd, kSingBoxLimit, 4096);
  if (!done) {
    p.error = done.error().message();
  } else if (Status st = done->status(); !st) {
    p.error = st.error().message();
  } else {
    p.version = versionFromOutput(done->output);
    if (p.version.empty()) p.error = "它没说版本";
  }
  return p;
}

// Whether a TCP connection to the loopback host is taken within the limit.
bool listening(const std::string& host, uint16_t port) {
  return static_cast<bool>(winsys::DialTcp(host, port, kConnectLimit));
}

Result<ProxyProbe> probeProxy() {
  auto now = winsys::QueryProxy();
  if (!now) return now.error();
  ProxyProbe p;
  p.now = std::move(*now);
  p.backupPath = winsys::DefaultProxyBackupPath();
  p.backup =
      p.backupPath.empty() ? Result<BackupFile>(BackupFile{}) : inspectBackup(p.backupPath, true);
  p.restoreAtLogon = winsys::RunOnceCommand("KestruneProxyRestore").value_or("");
  if (!entryNamesBackup(p.restoreAtLogon, p.backupPath, p.backupPath))
    if (auto other = restoreEntryBackup(p.restoreAtLogon, p.backupPath); other && !other->empty())
      p.logonBackup = inspectBackup(*other, equalFold(*other, p.backupPath));
  return p;
}

}  // namespace

Status winDoctor(std::string_view, const Args& args, Streams& io) {
  OptionSet opts("doctor", [&io](std::string_view text) { io.err(text); });
  opts.addBool("json", false, "结果打成一行 JSON（给 App 看）");
  if (Status st = opts.parseAll(args); !st)
    return Error::kind(ErrorKind::ExitCode, st.error().message(), 2);

  auto singBox = std::async(std::launch::async, probeSingBox);
  const std::string exe = winsys::ExeFinalPath().value_or("");
  const size_t cut = exe.find_last_of('\\');
  const std::string dir = cut == std::string::npos ? std::string() : exe.substr(0, cut);
  DoctorProbes p;
  p.pipeName = std::string(kDefaultPipeName);
  p.program = exe;
  p.programDir = dir;
  p.dataDir = helperDataDir();
  p.logPath = defaultLogPath();
  p.service = probeService;
  p.call = pipeCall;
  p.processImage = [](uint32_t pid) {
    return winsys::ProcessImage(static_cast<int>(pid)).value_or("");
  };
  p.singBox = [&singBox] { return singBox.get(); };
  const winsys::Trusted trusted = winsys::TrustedForRules();
  p.dataDirRules = [&] { return winsys::CheckAdminOnlyDir(p.dataDir, trusted); };
  p.programDirRules = [&] {
    return winsys::CheckProgramDir(dir, {exe, installedSingBox()}, trusted);
  };
  p.proxy = probeProxy;
  p.listening = listening;
  p.network = [] { return currentNet(systemNetEnv()); };

  return printDoctorReport(io, runDoctor(p), opts.getBool("json"));
}

}  // namespace kh
