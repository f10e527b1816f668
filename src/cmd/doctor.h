// doctor: everything on the way from the App to a running sing-box, looked
// at in order, each with a verdict and the fix a user can act on. The
// checks only read; what they read comes through DoctorProbes, which the
// Windows half fills with the real system and tests with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cmd/cli.h"
#include "cmd/client.h"
#include "cmd/netwatch.h"
#include "cmd/sysproxy.h"

namespace kh {

// The service as the service manager describes it.
struct ServiceProbe {
  std::string error;  // the manager could not be asked; nothing else is known
  bool installed = false;
  uint32_t startType = 0;  // SERVICE_AUTO_START 2, DEMAND 3, DISABLED 4
  uint32_t state = 0;      // SERVICE_STOPPED 1 ... SERVICE_RUNNING 4
  uint32_t pid = 0;
  uint32_t win32Exit = 0, serviceExit = 0;
  std::string program;                 // the executable its command line names, as stored
  std::optional<bool> restartActions;  // unknown when they cannot be read
};

inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDisabled = 4;
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;

// How one request over the pipe went.
enum class PipeOutcome {
  answered,  // a response line came back
  stranger,  // the pipe is held by another process than the service: nothing sent
  absent,    // no pipe of that name
  busy,      // every instance stayed busy until the time limit
  denied,    // the pipe exists but this user may not open it
  timeout,   // connected, but no answer within the time limit
  failed,    // anything else
};

struct PipeReply {
  PipeOutcome outcome = PipeOutcome::failed;
  uint32_t serverPid = 0;  // the process holding the pipe; 0 when unknown
  std::string error;       // for people, when there is no answer
  Response response;       // when answered
};

// One request on the open connection c (its deadline set), then closes it:
// the answer, or why there is none, into r. eofText, when given, is what an
// end of the stream before any answer says.
void doctorExchange(Stream& c, std::string_view method, std::string_view params, PipeReply& r,
                    std::string_view eofText = {});

struct SingBoxProbe {
  std::string path;
  bool present = false;
  std::string version;  // empty when it does not run
  std::string error;    // why it does not run
};

struct ProxyProbe {
  ProxySettings now;
  std::string backupPath;                    // the default backup, which a plain restore reads
  Result<BackupFile> backup = BackupFile{};  // what lies there, read as restore reads it
  std::string restoreAtLogon;                // the command that restores at the next logon
  // What lies at the backup that command names, when that is another one.
  std::optional<Result<BackupFile>> logonBackup;
};

// One request (params: raw JSON) on a connection of its own, all within
// limit. Before anything is sent the process holding the pipe is compared
// with owner, when given (0: no process may hold it): another holder gives
// PipeOutcome::stranger.
using DoctorCall =
    std::function<PipeReply(std::string_view method, std::string_view params,
                            std::chrono::milliseconds limit, std::optional<uint32_t> owner)>;

// What doctor reads. Every member that talks to something that may hang
// keeps its own time limit.
struct DoctorProbes {
  std::string pipeName;    // for texts
  std::string program;     // this program's final path (links resolved)
  std::string programDir;  // its folder
  std::string dataDir;
  std::string logPath;  // helper.log

  std::function<ServiceProbe()> service;
  DoctorCall call;
  std::function<std::string(uint32_t pid)> processImage;  // "" when unknown
  std::function<SingBoxProbe()> singBox;
  // The install's rules for the two directories, read only: the first rule
  // broken, in words.
  std::function<Status()> dataDirRules;
  std::function<Status()> programDirRules;
  std::function<Result<ProxyProbe>()> proxy;
  // Whether something accepts TCP connections at host:port.
  std::function<bool(const std::string& host, uint16_t port)> listening;
  std::function<Result<NetState>()> network;
};

inline constexpr std::chrono::milliseconds kHelloLimit{3000};
inline constexpr std::chrono::milliseconds kStatusLimit{1000};

enum class Verdict { pass, fail, skip };

struct Check {
  std::string id;
  Verdict verdict = Verdict::pass;
  std::string text;
  std::string fix;  // empty unless failed

  bool ok() const { return verdict == Verdict::pass; }
};

struct DoctorReport {
  std::vector<Check> checks;

  bool ok() const;
  size_t failures() const;
};

// Every check, in the fixed order: service, pipe, version, access,
// singbox, core, data_dir, program_dir, system_proxy, network.
DoctorReport runDoctor(const DoctorProbes& p);

// What the service's hello says of itself and of the caller.
struct DoctorHello {
  int64_t protocol = 0;
  std::string version;
  int64_t uid = -1;
  std::string sid;
};
Result<DoctorHello> decodeDoctorHello(const std::string& raw);

// The version check from the hello's answer, added to out. The hello, or
// nullopt when the answer cannot be read: then version has failed, access
// is skipped and blocked says why; fixUpdate is the fix for either.
std::optional<DoctorHello> doctorVersionCheck(const Response& resp, std::string_view fixUpdate,
                                              std::vector<Check>& out, std::string& blocked);

// The core check from the service's status (and, when sing-box is failing,
// its last error from the logs); serviceFix is the fix when the service
// cannot be asked or answers nonsense.
Check doctorCoreCheck(const DoctorCall& call, std::optional<uint32_t> owner,
                      std::string_view serviceFix);

// One line per check (verdict word, id, text), the fix below a failed one,
// the overall verdict last.
std::string doctorText(const DoctorReport& r);
// One object: {"checks":[{"fix","id","ok","text"},...],"ok"}, keys sorted.
void writeDoctorJSON(json::Writer& w, const DoctorReport& r);
// The report as text or JSON; then exit status 1 when a check failed. A
// verdict nobody received fails as such, before the verdict's own status.
Status printDoctorReport(Streams& io, const DoctorReport& r, bool json);

// The executable of a service command line: its first element, unquoted.
std::string commandProgram(std::string_view commandLine);

// The host:port endpoints of a WinINet proxy server text ("h:p",
// "http=h:p;https=h:p", with or without "scheme://"), in order, each once.
struct ProxyEndpoint {
  std::string host;
  uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};
std::vector<ProxyEndpoint> proxyEndpoints(std::string_view server);

// The line of a run's output that best says why sing-box failed: the last
// one that reads as an error, else the last one; "" for none.
std::string lastErrorLine(const std::vector<std::string>& lines);

}  // namespace kh
