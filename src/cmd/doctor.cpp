#include "cmd/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/cmdline.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/trim.h"
#include "base/winpath.h"
#include "policy/policy.h"
#include "wire/protocol.h"
#include "wire/version.h"

namespace kh {
namespace {

constexpr std::string_view kService = "KestruneHelper";
constexpr std::string_view kFixRepair = "kestrune-helper repair（弹一次 UAC，重装 / 修好后台服务）";
constexpr std::string_view kFixAllow =
    "kestrune-helper repair（弹一次 UAC，把现在登录的用户加进能用的人）";
constexpr std::string_view kFixUpdate = "kestrune-helper repair（弹一次 UAC，用这份程序更新服务）";
constexpr std::string_view kFixReinstallApp = "重装 Kestrune App（sing-box.exe 跟着 App 装）";
constexpr std::string_view kFixProxyOff =
    "在 Windows 设置 → 网络和 Internet → 代理 里关掉「使用代理服务器」";
constexpr std::string_view kFixNetwork = "连上网线或 Wi-Fi 后再试";
// A run that restarted this often and is this young is going round in circles.
constexpr int64_t kLoopRestarts = 2;
constexpr int64_t kLoopUptimeMs = 60000;
// How much of the log is searched for sing-box's last error, and how much
// of that line is shown.
constexpr int64_t kLogLines = 200;
constexpr size_t kLineShown = 300;

Check pass(std::string_view id, std::string text) {
  return {std::string(id), Verdict::pass, std::move(text), ""};
}
Check fail(std::string_view id, std::string text, std::string_view fix) {
  return {std::string(id), Verdict::fail, std::move(text), std::string(fix)};
}
Check skip(std::string_view id, std::string_view why) {
  return {std::string(id), Verdict::skip, "跳过：" + std::string(why), ""};
}

// At most max bytes, cut between characters.
std::string shorten(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "…";
}

std::string stateName(uint32_t state) {
  switch (state) {
    case 1:
      return "已停止";
    case 2:
      return "正在启动";
    case 3:
      return "正在停止";
    case 5:
      return "正在继续";
    case 6:
      return "正在暂停";
    case 7:
      return "已暂停";
    default:
      return fmt::format("状态 {}", state);
  }
}

std::string secondsText(int64_t ms) {
  return ms < 1000 ? fmt::format("{} 毫秒", ms) : fmt::format("{} 秒", ms / 1000);
}

Check serviceCheck(const DoctorProbes& p, const ServiceProbe& s) {
  if (!s.error.empty()) return fail("service", "问不了服务管理器：" + s.error, kFixRepair);
  if (!s.installed) return fail("service", fmt::format("没装后台服务 {}", kService), kFixRepair);
  std::vector<std::string> problems;
  if (s.state != kServiceRunning) {
    std::string state = stateName(s.state);
    if (s.state == kServiceStopped && (s.win32Exit != 0 || s.serviceExit != 0))
      state += fmt::format("，退出码 {} / {}", s.win32Exit, s.serviceExit);
    problems.push_back("没在跑（" + state + "）");
  }
  if (s.startType == kServiceDisabled)
    problems.push_back("被禁用了");
  else if (s.startType != kServiceAutoStart)
    problems.push_back("不是自动启动");
  // The service runs what its command line names, through whatever link it
  // goes: only this very program, named by its final path, is the right one.
  const std::string& exe = s.program;
  if (!SamePath(exe, p.program))
    problems.push_back("跑的是另一份程序 " + exe + "（这份在 " + p.programDir + "）");
  if (!problems.empty()) {
    std::string text = fmt::format("服务 {} ", kService);
    for (size_t i = 0; i < problems.size(); ++i) text += (i ? "，" : "") + problems[i];
    return fail("service", text, kFixRepair);
  }
  std::string text = fmt::format("服务 {} 在跑（pid {}，自动启动，{}）", kService, s.pid, exe);
  if (s.restartActions == false) text += "；没设出错后自动重起（repair 能补上）";
  return pass("service", text);
}

struct CoreStatus {
  std::string state;
  std::string runId;
  int64_t pid = 0;
  int64_t uptimeMs = 0;
  int64_t restarts = 0;
  std::optional<int64_t> exitCode;
  std::string lastError;
  int64_t logSeq = 0;
};

Result<CoreStatus> decodeStatus(const std::string& raw) {
  auto doc = json::parse(raw);
  if (!doc) return doc.error();
  CoreStatus s;
  json::Fields f(*doc, "status");
  f.get("state", s.state)
      .get("run_id", s.runId)
      .get("pid", s.pid)
      .get("uptime_ms", s.uptimeMs)
      .get("restarts", s.restarts)
      .get("last_error", s.lastError)
      .get("log_seq", s.logSeq);
  f.with("last_exit", [&](const json::Value& v) {
    int64_t code = -1;
    json::Fields e(v, "last_exit");
    e.get("code", code);
    s.exitCode = code;
    return e.status();
  });
  if (Status st = f.status(); !st) return st.error();
  return s;
}

// The child's own lines of this run, from the end of the log.
std::vector<std::string> runOutput(const DoctorCall& call, const CoreStatus& s,
                                   std::optional<uint32_t> owner) {
  const std::string params = fmt::format(R"({{"after":{},"max":{}}})",
                                         std::max<int64_t>(0, s.logSeq - kLogLines), kLogLines);
  PipeReply r = call("logs", params, kStatusLimit, owner);
  std::vector<std::string> out;
  if (r.outcome != PipeOutcome::answered || !r.response.ok || !r.response.result) return out;
  auto doc = json::parse(*r.response.result);
  if (!doc) return out;
  const json::Value* lines = doc->find("lines");
  if (!lines || !lines->isArray()) return out;
  for (const json::Value& l : lines->items()) {
    const json::Value* run = l.find("run");
    const json::Value* src = l.find("src");
    const json::Value* text = l.find("text");
    if (run && src && text && run->stringValue() == s.runId && src->stringValue() == "core")
      out.push_back(text->stringValue());
  }
  return out;
}

Check coreCheck(const DoctorCall& call, std::optional<uint32_t> owner,
                std::string_view serviceFix) {
  PipeReply r = call("status", "null", kStatusLimit, owner);
  if (r.outcome == PipeOutcome::timeout)
    return fail("core",
                fmt::format("服务 {}内没回 status（卡住了）", secondsText(kStatusLimit.count())),
                serviceFix);
  if (r.outcome != PipeOutcome::answered)
    return fail("core", "问不了 status：" + r.error, serviceFix);
  if (!r.response.ok || !r.response.result)
    return fail("core",
                "status 回了错误：" + (r.response.error ? r.response.error->text() : "没有结果"),
                serviceFix);
  auto s = decodeStatus(*r.response.result);
  if (!s) return fail("core", "status 回的看不懂：" + s.error().message(), serviceFix);

  if (s->state == "idle") return pass("core", "sing-box 没在跑（App 还没让它跑）");
  const bool looping = s->restarts >= kLoopRestarts && s->uptimeMs < kLoopUptimeMs;
  if (s->state == "running" && !looping)
    return pass("core", fmt::format("sing-box 在跑（pid {}，跑了 {}，重起过 {} 次）", s->pid,
                                    secondsText(s->uptimeMs), s->restarts));

  std::string text;
  const std::string code = s->exitCode ? fmt::format("code {}", *s->exitCode) : "没有退出码";
  if (s->state == "failed")
    text = "sing-box 停了，不再重起：" + (s->lastError.empty() ? code : s->lastError);
  else if (s->state == "restarting")
    text = fmt::format("sing-box 退出了（{}），正在重起（已经重起 {} 次）", code, s->restarts);
  else
    text = fmt::format("sing-box 一直退出重起（已经重起 {} 次，这次才跑了 {}）", s->restarts,
                       secondsText(s->uptimeMs));
  const std::string line = lastErrorLine(runOutput(call, *s, owner));
  const std::string fix =
      line.empty()
          ? "看 sing-box 的输出（kestrune-helper ctl logs），改好配置后在 App 里重新连接"
          : "sing-box 最后报的错：" + shorten(line, kLineShown) + "；改好配置后在 App 里重新连接";
  return fail("core", text, fix);
}

std::string endpointText(const ProxyEndpoint& e) {
  const bool v6 = e.host.find(':') != std::string::npos;
  return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

// What `sysproxy restore` would do with this backup: a backup that cannot
// be read fails the restore.
RestoreAction actionOn(const Result<BackupFile>& f, const ProxySettings& now, bool entry) {
  return f ? restoreAction(*f, now, entry) : RestoreAction::Refuse;
}

Check proxyCheck(const DoctorProbes& p) {
  auto probe = p.proxy();
  if (!probe)
    return fail("system_proxy", "读不了系统代理：" + probe.error().message(), kFixProxyOff);
  const ProxySettings& now = probe->now;
  const std::string& def = probe->backupPath;
  // The verdicts are the ones restore reaches, by the same rule.
  const bool entryForDefault = entryNamesBackup(probe->restoreAtLogon, def, def);
  const RestoreAction plain = actionOn(probe->backup, now, entryForDefault);
  const auto logonPath = restoreEntryBackup(probe->restoreAtLogon, def);
  RestoreAction atLogon = RestoreAction::Nothing;
  if (entryForDefault)
    atLogon = plain;
  else if (logonPath && probe->logonBackup)
    atLogon = actionOn(*probe->logonBackup, now, true);

  std::string notes;
  if (probe->backup && probe->backup->kind == BackupKind::Valid) notes += "；有原来设置的备份";
  if (atLogon == RestoreAction::PutBack) notes += "；下次登录会恢复";
  if (!now.ManualProxy()) return pass("system_proxy", "系统代理：" + now.String() + notes);
  std::string fix(kFixProxyOff);
  if (restores(plain))
    fix = "kestrune-helper sysproxy restore";
  else if (!entryForDefault && logonPath && restores(atLogon))
    fix = "kestrune-helper sysproxy restore --backup " + quoteArg(*logonPath);
  bool local = false;
  for (const ProxyEndpoint& e : proxyEndpoints(now.server)) {
    if (!loopbackHost(e.host)) continue;
    local = true;
    if (!p.listening(e.host, e.port))
      return fail("system_proxy",
                  fmt::format("系统代理指向 {}，可那里没有程序在听（App 没了，代理没改回去）{}",
                              endpointText(e), notes),
                  fix);
  }
  return pass("system_proxy", "系统代理：" + now.String() + (local ? "，有程序在听" : "") + notes);
}

Check networkCheck(const DoctorProbes& p) {
  auto n = p.network();
  if (!n) return fail("network", "读不了网卡：" + n.error().message(), kFixNetwork);
  if (!n->Online)
    return fail("network", "没有能上网的默认网络（不算 Kestrune 的 TUN）", kFixNetwork);
  return pass("network", "默认网络：" + n->Name + "（网关 " + n->Gateway + "）");
}

Check dirCheck(std::string_view id, const std::function<Status()>& rules, std::string passText,
               std::string_view fix) {
  if (Status st = rules(); !st) return fail(id, st.error().message(), fix);
  return pass(id, std::move(passText));
}

// How far the way from this program to the service goes.
struct Way {
  bool known = false;             // the service manager answered
  bool up = false;                // the service has a process
  std::optional<uint32_t> owner;  // who must hold the pipe
  std::string blocked;            // why later checks cannot run, once one failed
};

Check pipeCheck(const DoctorProbes& p, const ServiceProbe& svc, Way& way, const PipeReply& hello) {
  const std::string& pipe = p.pipeName;
  const std::string_view notService = "管道不是服务的", noService = "没连上服务";
  switch (hello.outcome) {
    case PipeOutcome::stranger: {
      std::string image = p.processImage(hello.serverPid);
      if (image.empty()) image = "认不出程序";
      way.blocked = notService;
      return fail(
          "pipe", fmt::format("管道 {} 被别的进程占着：pid {}（{}）", pipe, hello.serverPid, image),
          fmt::format("结束 pid {}（{}），再跑 kestrune-helper repair", hello.serverPid, image));
    }
    case PipeOutcome::answered:
      if (way.known && !way.up) {
        way.blocked = notService;
        return fail("pipe", fmt::format("服务没在跑，可有进程在管道 {} 上应答", pipe),
                    "重启电脑，再跑 kestrune-helper repair");
      }
      return pass("pipe", fmt::format("服务（pid {}）在管道 {} 上应答",
                                      hello.serverPid ? hello.serverPid : svc.pid, pipe));
    case PipeOutcome::denied:
      if (way.known && !way.up) {
        way.blocked = notService;
        return fail("pipe",
                    fmt::format("服务没在跑，可管道 {} 在（这个用户打不开，认不出是谁）", pipe),
                    "重启电脑，再跑 kestrune-helper repair");
      }
      return pass("pipe", fmt::format("管道 {} 在，这个用户打不开（见 access）", pipe));
    case PipeOutcome::absent:
      if (!way.up) {
        way.blocked = way.known ? "服务没在跑" : "问不了服务管理器";
        return skip("pipe", way.blocked);
      }
      way.blocked = noService;
      return fail("pipe", fmt::format("服务在跑，可管道 {} 不在", pipe),
                  fmt::format("看 {}，再跑 kestrune-helper repair", p.logPath));
    case PipeOutcome::busy:
      way.blocked = noService;
      return fail("pipe", fmt::format("管道 {} {}内一直忙", pipe, secondsText(kHelloLimit.count())),
                  kFixRepair);
    case PipeOutcome::timeout:
      way.blocked = noService;
      return fail("pipe",
                  fmt::format("连上了管道 {}，可 {}内没回 hello（服务卡住了）", pipe,
                              secondsText(kHelloLimit.count())),
                  kFixRepair);
    case PipeOutcome::failed:
      break;
  }
  way.blocked = noService;
  return fail("pipe", fmt::format("连不上管道 {}：{}", pipe, hello.error), kFixRepair);
}

// version and access, both from the hello.
void helloChecks(const DoctorProbes& p, const PipeReply& hello, Way& way, std::vector<Check>& out) {
  if (!way.blocked.empty()) {
    out.push_back(skip("version", way.blocked));
    out.push_back(skip("access", way.blocked));
    return;
  }
  const Response& resp = hello.response;
  const bool denied = hello.outcome == PipeOutcome::denied;
  if (denied || (!resp.ok && resp.error && resp.error->code == code::kForbidden)) {
    out.push_back(skip("version", "服务不让这个用户用，问不到版本"));
    out.push_back(fail("access",
                       denied ? fmt::format("这个用户打不开管道 {}（拒绝访问）", p.pipeName)
                              : "服务不让这个用户用：" + resp.error->message,
                       kFixAllow));
    way.blocked = "服务不让这个用户用";
    return;
  }
  const std::optional<DoctorHello> h = doctorVersionCheck(resp, kFixUpdate, out, way.blocked);
  if (!h) return;
  out.push_back(pass(
      "access", h->sid.empty() ? fmt::format("服务让这个用户用（uid {}）", h->uid)
                               : fmt::format("服务让这个用户用（{}，uid {}）", h->sid, h->uid)));
}

}  // namespace

void doctorExchange(Stream& c, std::string_view method, std::string_view params, PipeReply& r,
                    std::string_view eofText) {
  const std::string line =
      "{\"id\":1,\"method\":" + json::quote(method) + ",\"params\":" + std::string(params) + "}\n";
  Result<std::string> got = [&]() -> Result<std::string> {
    auto sent = c.write(line.data(), line.size());
    if (!sent) return sent.error();
    LineReader reader(c);
    return reader.readLine(kMaxLine);
  }();
  (void)c.close();
  if (!got) {
    r.outcome = got.error().is(ErrorKind::Timeout) ? PipeOutcome::timeout : PipeOutcome::failed;
    r.error = !eofText.empty() && got.error().is(ErrorKind::Eof) ? std::string(eofText)
                                                                 : got.error().message();
    return;
  }
  auto resp = decodeResponse(*got);
  if (!resp) {
    r.outcome = PipeOutcome::failed;
    r.error = "回的不是 JSON：" + resp.error().message();
    return;
  }
  r.outcome = PipeOutcome::answered;
  r.response = std::move(*resp);
}

Status printDoctorReport(Streams& io, const DoctorReport& r, bool json) {
  Status written;
  if (json) {
    json::Writer w;
    writeDoctorJSON(w, r);
    written = printResult(io, w);
  } else {
    written = writeResult(io, doctorText(r));
  }
  if (!written) return written;
  if (!r.ok())
    return Error::kind(ErrorKind::ExitCode, fmt::format("有 {} 项检查没过", r.failures()), 1);
  return {};
}

std::optional<DoctorHello> doctorVersionCheck(const Response& resp, std::string_view fixUpdate,
                                              std::vector<Check>& out, std::string& blocked) {
  auto h =
      resp.ok && resp.result
          ? decodeDoctorHello(*resp.result)
          : Result<DoctorHello>(Error(resp.error ? resp.error->text() : std::string("没有结果")));
  if (!h) {
    out.push_back(fail("version", "hello 回的看不懂：" + h.error().message(), fixUpdate));
    blocked = "hello 没回结果";
    out.push_back(skip("access", blocked));
    return std::nullopt;
  }
  if (h->protocol != kProtocol || h->version != kVersion)
    out.push_back(fail("version",
                       fmt::format("服务是 {}（协议 {}），这个程序是 {}（协议 {}）", h->version,
                                   h->protocol, kVersion, kProtocol),
                       fixUpdate));
  else
    out.push_back(
        pass("version", fmt::format("服务和这个程序都是 {}（协议 {}）", kVersion, kProtocol)));
  return std::move(*h);
}

Result<DoctorHello> decodeDoctorHello(const std::string& raw) {
  auto doc = json::parse(raw);
  if (!doc) return doc.error();
  DoctorHello h;
  json::Fields f(*doc, "hello");
  f.get("protocol", h.protocol).get("helper_version", h.version);
  f.with("peer", [&](const json::Value& v) {
    json::Fields peer(v, "peer");
    peer.get("uid", h.uid).get("sid", h.sid);
    return peer.status();
  });
  if (Status st = f.status(); !st) return st.error();
  return h;
}

Check doctorCoreCheck(const DoctorCall& call, std::optional<uint32_t> owner,
                      std::string_view serviceFix) {
  return coreCheck(call, owner, serviceFix);
}

bool DoctorReport::ok() const {
  return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok(); });
}

size_t DoctorReport::failures() const {
  return static_cast<size_t>(std::count_if(
      checks.begin(), checks.end(), [](const Check& c) { return c.verdict == Verdict::fail; }));
}

DoctorReport runDoctor(const DoctorProbes& p) {
  DoctorReport r;
  auto& out = r.checks;

  const ServiceProbe svc = p.service();
  out.push_back(serviceCheck(p, svc));
  // Whose the pipe must be: the service's process, or nobody's when it has
  // none; anyone's when the manager could not say.
  Way way;
  way.known = svc.error.empty();
  way.up = way.known && svc.installed && svc.pid != 0;
  if (way.known) way.owner = way.up ? svc.pid : 0;

  const PipeReply hello = p.call("hello", "null", kHelloLimit, way.owner);
  out.push_back(pipeCheck(p, svc, way, hello));
  helloChecks(p, hello, way, out);

  const SingBoxProbe sb = p.singBox();
  if (!sb.present)
    out.push_back(fail("singbox", "没有 sing-box：" + sb.path, kFixReinstallApp));
  else if (sb.version.empty())
    out.push_back(fail("singbox", "sing-box 跑不起来：" + sb.error, kFixReinstallApp));
  else
    out.push_back(pass("singbox", "sing-box " + sb.version + "（" + sb.path + "）"));

  out.push_back(way.blocked.empty() ? coreCheck(p.call, way.owner, kFixRepair)
                                    : skip("core", way.blocked));

  out.push_back(
      dirCheck("data_dir", p.dataDirRules, p.dataDir + " 只有 SYSTEM 和管理员能动", kFixRepair));
  out.push_back(dirCheck(
      "program_dir", p.programDirRules, p.programDir + " 和里面的程序只有 SYSTEM 和管理员能改",
      std::string(kFixRepair) + "；还不行就把 Kestrune 装到 C:\\Program Files 下面"));
  out.push_back(proxyCheck(p));
  out.push_back(networkCheck(p));
  return r;
}

std::string doctorText(const DoctorReport& r) {
  constexpr size_t kIdWidth = 12;
  const std::string indent(4 + 2 + kIdWidth + 2, ' ');
  std::string out;
  for (const Check& c : r.checks) {
    std::string_view text = c.text;
    std::string_view word = "通过";
    if (c.verdict == Verdict::fail) word = "失败";
    if (c.verdict == Verdict::skip) {
      word = "跳过";
      if (text.starts_with("跳过：")) text.remove_prefix(std::string_view("跳过：").size());
    }
    std::string id = c.id;
    id.resize(std::max(kIdWidth, id.size()), ' ');
    out += std::string(word) + "  " + id + "  " + std::string(text) + "\n";
    if (c.verdict == Verdict::fail && !c.fix.empty()) out += indent + "修法：" + c.fix + "\n";
  }
  out += r.ok() ? std::string("结论：都正常\n")
                : fmt::format("结论：{} 项没过，从第一项失败的修起\n", r.failures());
  return out;
}

void writeDoctorJSON(json::Writer& w, const DoctorReport& r) {
  w.beginObject().key("checks").beginArray();
  for (const Check& c : r.checks)
    w.beginObject()
        .key("fix")
        .string(c.ok() ? std::string_view() : std::string_view(c.fix))
        .key("id")
        .string(c.id)
        .key("ok")
        .boolean(c.ok())
        .key("text")
        .string(c.text)
        .endObject();
  w.endArray().key("ok").boolean(r.ok()).endObject();
}

std::string commandProgram(std::string_view line) {
  line = trimAsciiSpace(line);
  if (line.starts_with('"')) {
    const size_t end = line.find('"', 1);
    return std::string(line.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(line.substr(0, line.find_first_of(" \t")));
}

std::vector<ProxyEndpoint> proxyEndpoints(std::string_view server) {
  std::vector<ProxyEndpoint> out;
  while (!server.empty()) {
    const size_t semi = server.find_first_of("; ");
    std::string_view part = server.substr(0, semi);
    server = semi == std::string_view::npos ? std::string_view() : server.substr(semi + 1);
    if (const size_t eq = part.find('='); eq != std::string_view::npos) part.remove_prefix(eq + 1);
    if (const size_t scheme = part.find("://"); scheme != std::string_view::npos)
      part.remove_prefix(scheme + 3);
    if (!part.empty() && part.back() == '/') part.remove_suffix(1);
    auto hp = splitHostPort(part);
    if (!hp || hp->host.empty() || hp->port.empty() || hp->port.size() > 5) continue;
    uint32_t port = 0;
    bool digits = true;
    for (char c : hp->port) {
      digits = digits && c >= '0' && c <= '9';
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || port == 0 || port > 65535) continue;
    ProxyEndpoint e{std::string(hp->host), static_cast<uint16_t>(port)};
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

std::string lastErrorLine(const std::vector<std::string>& lines) {
  std::string last;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = trimSpace(*it);
    if (line.empty()) continue;
    if (last.empty()) last = std::string(line);
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : {"error", "fatal", "panic"})
      if (lower.find(word) != std::string::npos) return std::string(line);
  }
  return last;
}

}  // namespace kh
