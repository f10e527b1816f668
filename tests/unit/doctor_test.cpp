#include "cmd/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace kh {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kServicePid = 40;
constexpr std::string_view kRun = "r-1";

PipeReply answered(std::string result) {
  PipeReply r;
  r.outcome = PipeOutcome::answered;
  r.response.ok = true;
  r.response.result = std::move(result);
  return r;
}

PipeReply refused(std::string code, std::string message) {
  PipeReply r;
  r.outcome = PipeOutcome::answered;
  r.response.error = apiError{std::move(code), std::move(message), {}};
  return r;
}

PipeReply unanswered(PipeOutcome o, std::string error = "") {
  PipeReply r;
  r.outcome = o;
  r.error = std::move(error);
  return r;
}

std::string hello(int protocol = 1, std::string_view version = "1.0.0") {
  return fmt::format(
      R"({{"protocol":{},"helper_version":"{}","os":"windows","arch":"amd64","pid":40,)"
      R"("singbox":{{"path":"C:\\K\\sing-box.exe","version":"1.13.2","sha256":""}},)"
      R"("features":["tun"],"peer":{{"uid":1001,"pid":9,"sid":"S-1-5-21-1-2-3-1001"}}}})",
      protocol, version);
}

std::string status(std::string_view state, int restarts = 0, int uptimeMs = 5000,
                   std::string_view lastError = "") {
  return fmt::format(R"({{"state":"{}","run_id":"{}","pid":77,"uptime_ms":{},"restarts":{},)"
                     R"("last_exit":{{"code":1,"at":"2025-01-02T03:04:05Z","by_stop":false}},)"
                     R"("last_error":{},"system_proxy":{{"active":false}},"log_seq":250}})",
                     state, kRun, uptimeMs, restarts,
                     lastError.empty() ? "null" : json::quote(lastError));
}

// Lines of two runs and both sources: only this run's own output counts.
std::string logs() {
  auto line = [](int seq, std::string_view run, std::string_view src, std::string_view text) {
    return fmt::format(
        R"({{"seq":{},"at":"2025-01-02T03:04:05Z","run":"{}","src":"{}","text":{}}})", seq, run,
        src, json::quote(text));
  };
  return R"({"dropped":false,"lines":[)" +
         line(60, "r-0", "core", "FATAL[0000] an older run's failure") + "," +
         line(61, kRun, "core", "+0000 2025-01-02 03:04:05 INFO started") + "," +
         line(62, kRun, "core",
              "+0000 2025-01-02 03:04:06 ERROR inbound/tun[tun-in]: open interface: access "
              "denied") +
         "," + line(63, kRun, "core", "+0000 2025-01-02 03:04:06 INFO closing") + "," +
         line(64, kRun, "helper", "sing-box 退出了（code 1），1 秒后重起（第 1 次）") +
         R"(],"next":64,"run_id":"r-1","state":"restarting"})";
}

// A machine where everything is as it should be; each row changes a part.
struct Fake {
  ServiceProbe service{"",
                       true,
                       kServiceAutoStart,
                       kServiceRunning,
                       kServicePid,
                       0,
                       0,
                       "C:\\Program Files\\Kestrune\\kestrune-helper.exe",
                       true};
  uint32_t pipeHolder = kServicePid;  // 0: no pipe at all
  std::map<std::string, PipeReply, std::less<>> replies{
      {"hello", answered(hello())},
      {"status", answered(status("running"))},
      {"logs", answered(logs())},
  };
  std::map<uint32_t, std::string> images{{777, "C:\\Users\\u\\squat.exe"}};
  SingBoxProbe singBox{"C:\\Program Files\\Kestrune\\sing-box.exe", true, "1.13.2", ""};
  Status dataDir, programDir;
  Result<ProxyProbe> proxy = ProxyProbe{};
  std::set<uint16_t> listeningPorts{7890};
  Result<NetState> network = NetState{true, "0123456789abcdef", "Ethernet", "192.168.1.1"};

  std::vector<std::string> calls;  // method and the owner asked for

  DoctorProbes probes() {
    DoctorProbes p;
    p.pipeName = "\\\\.\\pipe\\kestrune-helper";
    p.program = "C:\\Program Files\\Kestrune\\kestrune-helper.exe";
    p.programDir = "C:\\Program Files\\Kestrune";
    p.dataDir = "C:\\ProgramData\\Kestrune";
    p.logPath = "C:\\ProgramData\\Kestrune\\helper.log";
    p.service = [this] { return service; };
    p.call = [this](std::string_view method, std::string_view, std::chrono::milliseconds limit,
                    std::optional<uint32_t> owner) {
      calls.push_back(std::string(method) + "@" + (owner ? std::to_string(*owner) : "any"));
      EXPECT_LE(limit, kHelloLimit) << method;
      if (pipeHolder == 0) return unanswered(PipeOutcome::absent, "no pipe");
      if (owner && pipeHolder != *owner) {
        PipeReply r = unanswered(PipeOutcome::stranger);
        r.serverPid = pipeHolder;
        return r;
      }
      auto it = replies.find(method);
      PipeReply r = it == replies.end() ? refused("unknown_method", "?") : it->second;
      if (r.outcome == PipeOutcome::answered) r.serverPid = pipeHolder;
      return r;
    };
    p.processImage = [this](uint32_t pid) { return images.count(pid) ? images[pid] : ""; };
    p.singBox = [this] { return singBox; };
    p.dataDirRules = [this] { return dataDir; };
    p.programDirRules = [this] { return programDir; };
    p.proxy = [this] { return proxy; };
    p.listening = [this](const std::string& host, uint16_t port) {
      EXPECT_TRUE(host == "127.0.0.1" || host == "::1" || host == "localhost") << host;
      return listeningPorts.count(port) > 0;
    };
    p.network = [this] { return network; };
    return p;
  }
};

const std::string kDefaultBackup = "C:\\Users\\u\\AppData\\Local\\Kestrune\\sysproxy-backup.json";

// A backup that restore reads, recording ours.
BackupFile backupOf(std::string ours) {
  BackupFile f;
  f.kind = BackupKind::Valid;
  f.record = {"2025-01-01T00:00:00Z", {1, "", "", ""}, {3, std::move(ours), "", ""}};
  return f;
}

// With a backup: the one set wrote for this server, and set's entry as an
// earlier version wrote it.
ProxyProbe manualProxy(std::string server, bool backup) {
  ProxyProbe p;
  p.now.flags = kProxyTypeDirect | kProxyTypeProxy;
  p.now.server = std::move(server);
  p.backupPath = kDefaultBackup;
  if (backup) {
    p.backup = backupOf(p.now.server);
    p.restoreAtLogon = "\"C:\\K\\kestrune-helper.exe\" sysproxy restore";
  }
  return p;
}

// P pass, F fail, S skip, in the order of the checks.
std::string verdicts(const DoctorReport& r) {
  std::string v;
  for (const Check& c : r.checks)
    v += c.verdict == Verdict::pass ? 'P' : c.verdict == Verdict::fail ? 'F' : 'S';
  return v;
}

const Check& check(const DoctorReport& r, std::string_view id) {
  for (const Check& c : r.checks)
    if (c.id == id) return c;
  static const Check none{"<none>", Verdict::skip, "", ""};
  return none;
}

TEST(DoctorChecks, TheChecksInOrder) {
  Fake f;
  DoctorReport r = runDoctor(f.probes());
  std::vector<std::string> ids;
  for (const Check& c : r.checks) ids.push_back(c.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"service", "pipe", "version", "access", "singbox", "core",
                                      "data_dir", "program_dir", "system_proxy", "network"}));
  EXPECT_EQ(verdicts(r), "PPPPPPPPPP");
  EXPECT_TRUE(r.ok());
  for (const Check& c : r.checks) EXPECT_EQ(c.fix, "") << c.id;
  // The service's own process was asked for, and nothing else.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"hello@40", "status@40"}));
}

TEST(DoctorChecks, Situations) {
  struct Row {
    const char* what;
    std::function<void(Fake&)> setUp;
    std::string verdicts;
    std::string failing;  // the first failing check
    std::string text;     // in its text
    std::string fix;      // in its fix
  } rows[] = {
      {"service missing",
       [](Fake& f) {
         f.service = ServiceProbe{};
         f.pipeHolder = 0;
       },
       "FSSSPSPPPP", "service", "没装后台服务 KestruneHelper", "kestrune-helper repair"},
      {"service manager cannot be asked",
       [](Fake& f) {
         f.service = ServiceProbe{};
         f.service.error = "拒绝访问。";
       },
       "FPPPPPPPPP", "service", "问不了服务管理器：拒绝访问。", "kestrune-helper repair"},
      {"service disabled", [](Fake& f) { f.service.startType = kServiceDisabled; }, "FPPPPPPPPP",
       "service", "被禁用了", "kestrune-helper repair"},
      {"service started by hand only", [](Fake& f) { f.service.startType = 3; }, "FPPPPPPPPP",
       "service", "不是自动启动", "kestrune-helper repair"},
      {"service stopped",
       [](Fake& f) {
         f.service.state = kServiceStopped;
         f.service.pid = 0;
         f.service.win32Exit = 1066;
         f.service.serviceExit = 1;
         f.pipeHolder = 0;
       },
       "FSSSPSPPPP", "service", "没在跑（已停止，退出码 1066 / 1）", "kestrune-helper repair"},
      {"service runs another copy",
       [](Fake& f) { f.service.program = "D:\\old\\kestrune-helper.exe"; }, "FPPPPPPPPP", "service",
       "跑的是另一份程序 D:\\old\\kestrune-helper.exe（这份在 C:\\Program Files\\Kestrune）",
       "kestrune-helper repair"},
      // Links resolved, this program would pass; folders compared, the other.
      {"service runs this program through a link",
       [](Fake& f) { f.service.program = "C:\\kx\\kestrune-helper.exe"; }, "FPPPPPPPPP", "service",
       "跑的是另一份程序 C:\\kx\\kestrune-helper.exe（这份在 C:\\Program Files\\Kestrune）",
       "kestrune-helper repair"},
      {"service runs another program of this folder",
       [](Fake& f) { f.service.program = "C:\\Program Files\\Kestrune\\sing-box.exe"; },
       "FPPPPPPPPP", "service", "跑的是另一份程序 C:\\Program Files\\Kestrune\\sing-box.exe",
       "kestrune-helper repair"},
      {"no pipe while the service runs", [](Fake& f) { f.pipeHolder = 0; }, "PFSSPSPPPP", "pipe",
       "服务在跑，可管道 \\\\.\\pipe\\kestrune-helper 不在",
       "看 C:\\ProgramData\\Kestrune\\helper.log"},
      {"hello times out",
       [](Fake& f) { f.replies["hello"] = unanswered(PipeOutcome::timeout, "i/o timeout"); },
       "PFSSPSPPPP", "pipe", "3 秒内没回 hello", "kestrune-helper repair"},
      {"every instance busy",
       [](Fake& f) { f.replies["hello"] = unanswered(PipeOutcome::busy, "busy"); }, "PFSSPSPPPP",
       "pipe", "3 秒内一直忙", "kestrune-helper repair"},
      {"pipe held by another process, service stopped",
       [](Fake& f) {
         f.service.state = kServiceStopped;
         f.service.pid = 0;
         f.pipeHolder = 777;
       },
       "FFSSPSPPPP", "pipe", "被别的进程占着：pid 777（C:\\Users\\u\\squat.exe）",
       "结束 pid 777（C:\\Users\\u\\squat.exe），再跑 kestrune-helper repair"},
      {"pipe held by another process, service running", [](Fake& f) { f.pipeHolder = 778; },
       "PFSSPSPPPP", "pipe", "被别的进程占着：pid 778（认不出程序）", "结束 pid 778"},
      {"service and program versions differ",
       [](Fake& f) { f.replies["hello"] = answered(hello(2, "1.1.0")); }, "PPFPPPPPPP", "version",
       "服务是 1.1.0（协议 2），这个程序是 1.0.0（协议 1）", "用这份程序更新服务"},
      {"caller refused by the service",
       [](Fake& f) {
         f.replies["hello"] =
             refused("forbidden", "这个用户（S-1-5-21-9）不能用 Kestrune 的后台服务");
       },
       "PPSFPSPPPP", "access", "服务不让这个用户用：这个用户（S-1-5-21-9）不能用",
       "把现在登录的用户加进能用的人"},
      {"caller may not open the pipe",
       [](Fake& f) { f.replies["hello"] = unanswered(PipeOutcome::denied, "Access is denied."); },
       "PPSFPSPPPP", "access", "这个用户打不开管道", "把现在登录的用户加进能用的人"},
      {"sing-box missing",
       [](Fake& f) {
         f.singBox = {"C:\\K\\sing-box.exe", false, "", ""};
       },
       "PPPPFPPPPP", "singbox", "没有 sing-box：C:\\K\\sing-box.exe", "重装 Kestrune App"},
      {"sing-box does not run",
       [](Fake& f) {
         f.singBox = {"C:\\K\\sing-box.exe", true, "", "退出码 3221225781"};
       },
       "PPPPFPPPPP", "singbox", "sing-box 跑不起来：退出码 3221225781", "重装 Kestrune App"},
      {"core failed",
       [](Fake& f) {
         f.replies["status"] = answered(
             status("failed", 5, 0, "sing-box 退出了（code 1），300 秒内已经重起 5 次，不再重起"));
       },
       "PPPPPFPPPP", "core", "sing-box 停了，不再重起：sing-box 退出了（code 1）",
       "sing-box 最后报的错：+0000 2025-01-02 03:04:06 ERROR inbound/tun[tun-in]: open "
       "interface: access denied；"},
      {"core restarting",
       [](Fake& f) { f.replies["status"] = answered(status("restarting", 1, 0)); }, "PPPPPFPPPP",
       "core", "sing-box 退出了（code 1），正在重起（已经重起 1 次）", "ERROR inbound/tun[tun-in]"},
      {"core restarting in a loop",
       [](Fake& f) { f.replies["status"] = answered(status("running", 3, 2500)); }, "PPPPPFPPPP",
       "core", "一直退出重起（已经重起 3 次，这次才跑了 2 秒）", "ERROR inbound/tun[tun-in]"},
      {"core failed without its output",
       [](Fake& f) {
         f.replies["status"] = answered(status("failed", 0, 0, "sing-box 起不来：找不到文件"));
         f.replies["logs"] = unanswered(PipeOutcome::timeout);
       },
       "PPPPPFPPPP", "core", "sing-box 起不来：找不到文件", "kestrune-helper ctl logs"},
      {"status times out",
       [](Fake& f) { f.replies["status"] = unanswered(PipeOutcome::timeout, "i/o timeout"); },
       "PPPPPFPPPP", "core", "服务 1 秒内没回 status", "kestrune-helper repair"},
      {"data directory rules broken",
       [](Fake& f) {
         f.dataDir = Error("C:\\ProgramData\\Kestrune 让 Users 能进（权限 0x1200a9）");
         f.programDir = Error("C:\\Apps 让 Everyone 能删掉或挪走 C:\\Apps\\K");
       },
       "PPPPPPFFPP", "data_dir", "让 Users 能进", "kestrune-helper repair"},
      {"proxy at a dead loopback port, backup kept",
       [](Fake& f) { f.proxy = manualProxy("127.0.0.1:7891", true); }, "PPPPPPPPFP", "system_proxy",
       "系统代理指向 127.0.0.1:7891，可那里没有程序在听", "kestrune-helper sysproxy restore"},
      {"proxy at a dead loopback port, no backup",
       [](Fake& f) { f.proxy = manualProxy("http=[::1]:7891;https=127.0.0.1:7890", false); },
       "PPPPPPPPFP", "system_proxy", "系统代理指向 [::1]:7891", "关掉「使用代理服务器」"},
      {"proxy settings unreadable", [](Fake& f) { f.proxy = Error("InternetQueryOption：87"); },
       "PPPPPPPPFP", "system_proxy", "读不了系统代理：InternetQueryOption：87", "代理"},
      {"offline", [](Fake& f) { f.network = NetState{}; }, "PPPPPPPPPF", "network",
       "没有能上网的默认网络", "连上网线或 Wi-Fi"},
      {"adapters unreadable", [](Fake& f) { f.network = Error("GetAdaptersAddresses：8"); },
       "PPPPPPPPPF", "network", "读不了网卡：GetAdaptersAddresses：8", "连上网线或 Wi-Fi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    row.setUp(f);
    DoctorReport r = runDoctor(f.probes());
    EXPECT_EQ(verdicts(r), row.verdicts);
    EXPECT_FALSE(r.ok());
    const Check& c = check(r, row.failing);
    EXPECT_EQ(c.verdict, Verdict::fail);
    EXPECT_NE(c.text.find(row.text), std::string::npos) << c.text;
    EXPECT_NE(c.fix.find(row.fix), std::string::npos) << c.fix;
    for (const Check& other : r.checks) {
      if (other.verdict == Verdict::skip) {
        EXPECT_TRUE(other.text.starts_with("跳过：")) << other.id << " " << other.text;
        EXPECT_EQ(other.fix, "") << other.id;
      }
      if (other.verdict == Verdict::fail) {
        EXPECT_FALSE(other.fix.empty()) << other.id;
      }
    }
  }
}

// The proxy's verdict is the one restore reaches: restore is the fix only
// where it would restore, and the logon is said to restore only where its
// backup reads and would be put back.
TEST(DoctorChecks, ProxyVerdictFollowsRestore) {
  const std::string entryOld = "\"C:\\K\\kestrune-helper.exe\" sysproxy restore";
  const std::string entryDefault =
      "\"C:\\K\\kestrune-helper.exe\" sysproxy restore --backup " + kDefaultBackup;
  const std::string other = "D:\\my b.json";
  const std::string entryOther =
      "\"C:\\K\\kestrune-helper.exe\" sysproxy restore --backup \"" + other + "\"";
  BackupFile corrupt;
  corrupt.kind = BackupKind::Corrupt;
  corrupt.why = Error("unexpected end of JSON input");
  BackupFile foreign;
  foreign.kind = BackupKind::Foreign;
  const std::string restore = "kestrune-helper sysproxy restore";
  const std::string setting = "关掉「使用代理服务器」";
  struct Row {
    const char* what;
    Result<BackupFile> backup;
    std::string entry;
    std::optional<Result<BackupFile>> logonBackup;
    std::string fix, notes;
  } rows[] = {
      {"our backup, an old entry",
       backupOf("127.0.0.1:7891"),
       entryOld,
       {},
       restore,
       "；有原来设置的备份；下次登录会恢复"},
      {"our backup, the entry by path",
       backupOf("127.0.0.1:7891"),
       entryDefault,
       {},
       restore,
       "；有原来设置的备份；下次登录会恢复"},
      {"a stale backup under the user's own dead proxy",
       backupOf("127.0.0.1:1"),
       entryDefault,
       {},
       setting,
       "；有原来设置的备份"},
      {"a stale backup, no entry", backupOf("127.0.0.1:1"), "", {}, setting, "；有原来设置的备份"},
      {"a broken backup, set's entry still there", corrupt, entryDefault, {}, restore, ""},
      {"a broken backup, no entry", corrupt, "", {}, setting, ""},
      {"no backup, an entry", BackupFile{}, entryDefault, {}, setting, ""},
      {"a folder at the backup, set's entry", foreign, entryOld, {}, restore, ""},
      {"a backup that cannot be read", Error("read: access denied"), entryDefault, {}, setting, ""},
      {"the entry's own backup", BackupFile{}, entryOther,
       Result<BackupFile>(backupOf("127.0.0.1:7891")), restore + " --backup \"" + other + "\"",
       "；下次登录会恢复"},
      {"the entry's own backup, broken", BackupFile{}, entryOther, Result<BackupFile>(corrupt),
       restore + " --backup \"" + other + "\"", ""},
      {"the entry's own backup, stale", BackupFile{}, entryOther,
       Result<BackupFile>(backupOf("127.0.0.1:1")), setting, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    ProxyProbe probe = manualProxy("127.0.0.1:7891", false);
    probe.backup = row.backup;
    probe.restoreAtLogon = row.entry;
    probe.logonBackup = row.logonBackup;
    f.proxy = probe;
    const Check c = check(runDoctor(f.probes()), "system_proxy");
    EXPECT_EQ(c.verdict, Verdict::fail);
    EXPECT_EQ(c.text, "系统代理指向 127.0.0.1:7891，可那里没有程序在听（App 没了，代理没改回去）" +
                          row.notes);
    EXPECT_NE(c.fix.find(row.fix), std::string::npos) << c.fix;
    if (row.fix == restore) {
      EXPECT_EQ(c.fix, restore);
    }
  }
}

// Passing situations that look close to failing ones.
TEST(DoctorChecks, PassesThatMustStayPasses) {
  struct Row {
    const char* what;
    std::function<void(Fake&)> setUp;
    std::string id, text;
  } rows[] = {
      {"nothing running yet", [](Fake& f) { f.replies["status"] = answered(status("idle")); },
       "core", "sing-box 没在跑（App 还没让它跑）"},
      {"restarted now and then, up for an hour",
       [](Fake& f) { f.replies["status"] = answered(status("running", 3, 3600000)); }, "core",
       "sing-box 在跑（pid 77，跑了 3600 秒，重起过 3 次）"},
      {"proxy at a live loopback port",
       [](Fake& f) { f.proxy = manualProxy("localhost:7890", true); }, "system_proxy",
       "系统代理：代理 localhost:7890，有程序在听；有原来设置的备份；下次登录会恢复"},
      {"proxy elsewhere is not probed",
       [](Fake& f) { f.proxy = manualProxy("proxy.corp.example:3128", false); }, "system_proxy",
       "系统代理：代理 proxy.corp.example:3128"},
      {"no proxy", [](Fake&) {}, "system_proxy", "系统代理：直连"},
      {"restart actions unknown", [](Fake& f) { f.service.restartActions.reset(); }, "service",
       "服务 KestruneHelper 在跑（pid 40，自动启动，C:\\Program Files\\Kestrune\\kestrune-"
       "helper.exe）"},
      {"restart actions missing", [](Fake& f) { f.service.restartActions = false; }, "service",
       "没设出错后自动重起（repair 能补上）"},
      {"program path in another letter case",
       [](Fake& f) { f.service.program = "c:\\program files\\KESTRUNE\\kestrune-helper.exe"; },
       "service", "在跑"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    row.setUp(f);
    DoctorReport r = runDoctor(f.probes());
    EXPECT_EQ(verdicts(r), "PPPPPPPPPP");
    EXPECT_NE(check(r, row.id).text.find(row.text), std::string::npos) << check(r, row.id).text;
  }
}

// Nothing more is asked of a pipe that is not the service's or of a
// service that refuses the caller.
TEST(DoctorChecks, NoRequestsPastAFailure) {
  Fake stopped;
  stopped.service.state = kServiceStopped;
  stopped.service.pid = 0;
  stopped.pipeHolder = 777;
  runDoctor(stopped.probes());
  EXPECT_EQ(stopped.calls, (std::vector<std::string>{"hello@0"}));

  Fake refusedCaller;
  refusedCaller.replies["hello"] = refused("forbidden", "不能用");
  runDoctor(refusedCaller.probes());
  EXPECT_EQ(refusedCaller.calls, (std::vector<std::string>{"hello@40"}));

  Fake looping;
  looping.replies["status"] = answered(status("restarting", 2, 0));
  runDoctor(looping.probes());
  EXPECT_EQ(looping.calls, (std::vector<std::string>{"hello@40", "status@40", "logs@40"}));
}

TEST(DoctorOutput, TextAndJSON) {
  DoctorReport r;
  r.checks = {
      {"service", Verdict::pass, "服务在跑", ""},
      {"pipe", Verdict::fail, "管道被占着：pid 7（C:\\x.exe）", "结束 pid 7"},
      {"system_proxy", Verdict::skip, "跳过：服务没在跑", ""},
  };
  EXPECT_EQ(doctorText(r),
            "通过  service       服务在跑\n"
            "失败  pipe          管道被占着：pid 7（C:\\x.exe）\n"
            "                    修法：结束 pid 7\n"
            "跳过  system_proxy  服务没在跑\n"
            "结论：1 项没过，从第一项失败的修起\n");
  json::Writer w;
  writeDoctorJSON(w, r);
  EXPECT_EQ(
      w.finish().value_or("<error>"),
      R"({"checks":[{"fix":"","id":"service","ok":true,"text":"服务在跑"},)"
      R"({"fix":"结束 pid 7","id":"pipe","ok":false,"text":"管道被占着：pid 7（C:\\x.exe）"},)"
      R"({"fix":"","id":"system_proxy","ok":false,"text":"跳过：服务没在跑"}],"ok":false})");

  r.checks = {{"network", Verdict::pass, "默认网络：<lan> & more", ""}};
  EXPECT_EQ(doctorText(r), "通过  network       默认网络：<lan> & more\n结论：都正常\n");
  json::Writer ok;
  writeDoctorJSON(ok, r);
  EXPECT_EQ(
      ok.finish().value_or("<error>"),
      R"({"checks":[{"fix":"","id":"network","ok":true,"text":"默认网络：\u003clan\u003e \u0026 more"}],"ok":true})");
}

TEST(DoctorParsing, ProxyEndpoints) {
  struct Row {
    std::string server;
    std::vector<ProxyEndpoint> want;
  } rows[] = {
      {"127.0.0.1:7890", {{"127.0.0.1", 7890}}},
      {"http=127.0.0.1:7890;https=127.0.0.1:7890;socks=127.0.0.1:7891",
       {{"127.0.0.1", 7890}, {"127.0.0.1", 7891}}},
      {"http://localhost:8080/", {{"localhost", 8080}}},
      {"[::1]:7890 ftp=10.0.0.1:21", {{"::1", 7890}, {"10.0.0.1", 21}}},
      // No port, a port out of range or not a number, an empty host: nothing to probe.
      {"127.0.0.1;127.0.0.1:0;127.0.0.1:65536;127.0.0.1:80a;:80;", {}},
      {"", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(proxyEndpoints(row.server), row.want) << row.server;
}

TEST(DoctorParsing, LastErrorLine) {
  struct Row {
    std::vector<std::string> lines;
    std::string want;
  } rows[] = {
      {{"INFO a", "ERROR b", "INFO c"}, "ERROR b"},
      {{"FATAL[0000] x", "Error: y", "INFO z"}, "Error: y"},
      {{"panic: runtime error", "  "}, "panic: runtime error"},
      {{"INFO a", "INFO last  "}, "INFO last"},
      {{}, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(lastErrorLine(row.lines), row.want);
}

TEST(DoctorParsing, CommandProgram) {
  EXPECT_EQ(commandProgram("C:\\K\\kestrune-helper.exe run"), "C:\\K\\kestrune-helper.exe");
  EXPECT_EQ(commandProgram("\"C:\\Program Files\\K\\kestrune-helper.exe\" run"),
            "C:\\Program Files\\K\\kestrune-helper.exe");
  EXPECT_EQ(commandProgram("  \"C:\\unterminated"), "C:\\unterminated");
  EXPECT_EQ(commandProgram(""), "");
}

}  // namespace
}  // namespace kh
