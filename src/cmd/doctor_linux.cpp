// doctor on Linux: the checks, and the real system they read. Each probe
// only reads and keeps its own time limit (systemctl, the socket's hello,
// status and logs, sing-box's version, which is asked for while the socket
// is), so the whole look ends within a few seconds even when the service
// hangs.
#include "cmd/doctor_linux.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "base/files.h"
#include "base/options.h"
#include "cmd/client.h"
#include "cmd/netwatch_linux.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "core/core_linux.h"
#include "linsys/peercred.h"
#include "linsys/process.h"
#include "linsys/self.h"
#include "linsys/socket.h"
#include "linsys/users.h"
#include "wire/singbox.h"
#include "wire/version.h"

namespace kh {
namespace {

constexpr std::string_view kFixInstall = "sudo kestrune-helper install（装 / 修好后台服务）";
constexpr std::string_view kFixRestart =
    "systemctl status kestrune-helper 看出了什么事，再跑 sudo systemctl restart kestrune-helper";
constexpr std::string_view kFixNoSystemd =
    "后台服务由 systemd 来跑：在用 systemd 启动的系统上跑 sudo kestrune-helper install；"
    "没有 systemd 就得让 root 自己跑 kestrune-helper run";
constexpr std::string_view kFixUpdate = "sudo kestrune-helper install（用这份程序更新服务）";
constexpr std::string_view kFixJoin =
    "sudo kestrune-helper install（把现在的用户加进组 kestrune 和能用的人），然后重新登录一次";
// A process gets its supplementary groups at login and keeps them, so adding the user to the group
// in the database changes nothing for sessions that are already running.
constexpr std::string_view kFixRelogin = "注销后重新登录一次（或者重启电脑），新加的组才算数";
constexpr std::string_view kFixReinstallApp = "重装 Kestrune App（sing-box 跟着 App 装）";
constexpr std::string_view kFixNetwork = "连上网线或 Wi-Fi 后再试";
constexpr std::chrono::milliseconds kSingBoxLimit{2000};
// The service manager itself holds a socket it passes to the service.
constexpr uint32_t kServiceManagerPid = 1;

Check pass(std::string_view id, std::string text) {
  return {std::string(id), Verdict::pass, std::move(text), ""};
}
Check fail(std::string_view id, std::string text, std::string_view fix) {
  return {std::string(id), Verdict::fail, std::move(text), std::string(fix)};
}
// Used when a check could not be made rather than when it found trouble. The fix stays empty, and
// the reason is often the text an earlier check left in Way::blocked.
Check skip(std::string_view id, std::string_view why) {
  return {std::string(id), Verdict::skip, "跳过：" + std::string(why), ""};
}

// Whole seconds are cut, not rounded: 800 gives 800 毫秒, 2000 gives 2 秒 and 1500 gives 1 秒.
std::string secondsText(int64_t ms) {
  return ms < 1000 ? fmt::format("{} 毫秒", ms) : fmt::format("{} 秒", ms / 1000);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Leading newlines and spaces are dropped first, so output that starts with a blank line still
// gives its first words. Without a newline the whole rest is returned, and empty input gives an
// empty string.
std::string firstLine(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  return std::string(s.substr(0, s.find('\n')));
}

// Expects the type bits of st_mode, so callers must pass the mode unmasked. The modes come from
// lstat, which is why a link is named as a link and not as what it points to.
std::string kindName(uint32_t mode) {
  if (S_ISLNK(mode)) return "链接";
  if (S_ISDIR(mode)) return "目录";
  if (S_ISREG(mode)) return "文件";
  if (S_ISSOCK(mode)) return "套接字";
  return "特殊文件";
}

// How far the way from this program to the service goes.
struct Way {
  // Stays false when systemd is not running, cannot be asked or gives no usable answer. Later
  // checks then say only what they saw of the socket and do not claim that the service is stopped.
  bool known = false;             // systemd answered for the unit
  bool up = false;                // the unit has a main process
  // Unset means systemd could not tell, and the server's pid is then not compared. 0 is a real
  // value here: systemd answered and the unit has no main process.
  std::optional<uint32_t> owner;  // who must serve the socket
  // The first check that closes the way writes its reason here, and later ones repeat it in their
  // skips. Empty means the socket can still be used, even if a check has already failed on
  // something smaller, such as the socket's mode.
  std::string blocked;            // why later checks cannot run, once one failed
};

// Asks systemd once and fills way before judging the answer, so a failing verdict still leaves
// later checks what systemd knew. With loaded, active, running and MainPID=812 the check passes,
// up is true and owner is 812.
Check serviceCheck(const LinuxDoctorSystem& sys, Way& way) {
  if (!sys.systemdBooted())
    return fail(
        "service",
        fmt::format("systemd 没在跑（这台机器不是用 systemd 启动的），问不了服务 {}", kUnitName),
        kFixNoSystemd);
  const DoctorRun r = sys.systemctl(
      {"show", std::string(kUnitName), "-p", "LoadState,ActiveState,SubState,MainPID"});
  if (!r.error.empty()) return fail("service", "问不了 systemd：" + r.error, kFixRestart);
  const UnitState u = parseUnitState(r.output);
  // An exit status of 0 is not enough: without a LoadState line the output was not the answer
  // asked for. Returning here leaves way untouched, so known stays false and owner unset.
  if (r.status != 0 || u.load.empty())
    return fail(
        "service",
        fmt::format("问不了 systemd：systemctl show 退出码 {}：{}", r.status, firstLine(r.output)),
        kFixRestart);
  way.known = true;
  way.up = u.mainPid != 0;
  // Set even when the pid is 0. socketCall then takes a server with any readable pid other than
  // the service manager's for a stranger, since no process should be serving for a stopped unit.
  way.owner = u.mainPid;
  if (u.load == "not-found")
    return fail("service", fmt::format("没装后台服务 {}", kUnitName), kFixInstall);
  if (u.load == "masked")
    return fail("service", fmt::format("服务 {} 被屏蔽了（masked）", kUnitName),
                "sudo systemctl unmask kestrune-helper，再跑 sudo kestrune-helper install");
  if (u.load != "loaded")
    return fail("service",
                fmt::format("服务 {} 的单元文件有问题（LoadState={}）", kUnitName, u.load),
                "systemctl status kestrune-helper 看哪里不对，再跑 sudo kestrune-helper install");
  // Both conditions count: a unit that is still activating may already have a main process. Then
  // this check fails and names the pid, but way.up stays true and pipeCheck still expects a
  // working socket.
  if (u.active != "active" || u.mainPid == 0) {
    std::string text = fmt::format("服务 {} 没在跑（{}/{}", kUnitName, u.active, u.sub);
    if (u.mainPid != 0) text += fmt::format("，pid {}", u.mainPid);
    return fail("service", text + "）", kFixRestart);
  }
  return pass("service", fmt::format("服务 {} 在跑（pid {}）", kUnitName, u.mainPid));
}

// What is wrong with the socket's mode: root:kestrune 0660, or root 0600
// where the group is missing. Empty when it is right or cannot be known.
std::string modeProblem(const LinuxDoctorSystem& sys, const FileFacts& f,
                        const Result<std::optional<GroupFacts>>& group) {
  // A failed group lookup gives no ground for judging the mode. A lookup that worked but found no
  // group is a different case, handled below with 0600 as the expected mode.
  if (!group) return {};
  // Drops the file type but keeps setuid, setgid and sticky, so a stray special bit also counts as
  // wrong. For example, 0140660 becomes 0660, while 0141660 becomes 01660 and is reported.
  const uint32_t perm = f.mode & 07777;
  if (*group) {
    if (perm == 0660 && f.gid == (*group)->gid) return {};
    return fmt::format("套接字 {} 是 {:04o}（gid {}），应该是 0660、组 {}", sys.socket, perm, f.gid,
                       kSocketGroupName);
  }
  if (perm == 0600) return {};
  return fmt::format("套接字 {} 是 {:04o}，没有组 {} 时应该是 0600", sys.socket, perm,
                     kSocketGroupName);
}

// Judges the socket in two stages: first the file itself from facts, then what happened when it
// was dialled, from hello. It leaves way.blocked empty only when the service answered or this user
// was denied, which are the two outcomes helloChecks can work with.
Check pipeCheck(const LinuxDoctorSystem& sys, Way& way,
                const Result<std::optional<FileFacts>>& facts,
                const Result<std::optional<GroupFacts>>& group,
                const std::optional<PipeReply>& hello) {
  const std::string& path = sys.socket;
  const std::string_view notService = "套接字不是服务的", noService = "没连上服务";
  const std::string fixReplace =
      "sudo rm " + path + "，再跑 sudo systemctl restart kestrune-helper";
  if (!facts) {
    way.blocked = noService;
    return fail("pipe", "看不了套接字 " + path + "：" + facts.error().message(), kFixRestart);
  }
  // A missing socket is a fault of its own only when the unit has a main process. Otherwise it
  // follows from a service that is down or could not be asked about, so the check is skipped
  // rather than failed.
  if (!*facts) {
    if (!way.up) {
      way.blocked = way.known ? "服务没在跑" : "没有套接字 " + path;
      return skip("pipe", way.blocked);
    }
    way.blocked = noService;
    return fail("pipe", "服务在跑，可套接字 " + path + " 不在",
                "journalctl -u kestrune-helper 看服务的日志，再跑 sudo systemctl restart "
                "kestrune-helper");
  }
  const FileFacts& f = **facts;
  if (!S_ISSOCK(f.mode)) {
    way.blocked = notService;
    return fail("pipe", path + " 不是套接字（是" + kindName(f.mode) + "）", fixReplace);
  }
  // Refused before anything is said about the mode or a reply. runLinuxDoctor does not dial such a
  // socket either, so hello is empty here.
  if (f.uid != 0) {
    way.blocked = notService;
    return fail("pipe", fmt::format("套接字 {} 不是 root 的（uid {}），不跟它说话", path, f.uid),
                fixReplace);
  }
  // Worked out here but reported only for an answered or denied dial. In the other outcomes the
  // failure to connect or answer matters more than the permissions.
  const std::string mode = modeProblem(sys, f, group);
  // Safe to dereference because the returns above leave only a root-owned socket, the same
  // condition under which runLinuxDoctor makes the call. The two tests must be changed together.
  const PipeReply& r = *hello;
  switch (r.outcome) {
    case PipeOutcome::stranger: {
      std::string image = sys.processImage(r.serverPid);
      if (image.empty()) image = "认不出程序";
      way.blocked = notService;
      return fail("pipe",
                  fmt::format("套接字 {} 被别的进程占着：pid {}（{}）", path, r.serverPid, image),
                  fmt::format("结束 pid {}（{}），再跑 sudo systemctl restart kestrune-helper",
                              r.serverPid, image));
    }
    case PipeOutcome::answered:
      // An answer alone does not prove that the service is there. If systemd knows the unit has no
      // main process, something else holds the socket, and its reply must not feed the version and
      // access checks.
      if (way.known && !way.up) {
        way.blocked = notService;
        return fail("pipe", fmt::format("服务没在跑，可有进程在套接字 {} 上应答", path),
                    "重启电脑，再跑 sudo kestrune-helper install");
      }
      // A wrong mode fails this check but does not set way.blocked: the service did answer, so
      // version, access and core can still be checked.
      if (!mode.empty()) return fail("pipe", mode, kFixRestart);
      return pass("pipe", fmt::format("服务（pid {}）在套接字 {} 上应答", r.serverPid, path));
    case PipeOutcome::denied:
      if (way.known && !way.up) {
        way.blocked = notService;
        return fail("pipe",
                    fmt::format("服务没在跑，可套接字 {} 在（这个用户打不开，认不出是谁）", path),
                    "重启电脑，再跑 sudo kestrune-helper install");
      }
      if (!mode.empty()) return fail("pipe", mode, kFixRestart);
      // Being denied is no fault of the socket when its mode is right. The check passes and leaves
      // it to helloChecks to explain which group membership or login is the cause.
      return pass("pipe", fmt::format("套接字 {} 在，这个用户打不开（见 access）", path));
    case PipeOutcome::absent:
      // A socket nobody listens on: what a service that died leaves; the
      // next start clears it.
      if (!way.up) {
        way.blocked = way.known ? "服务没在跑" : "套接字 " + path + " 上没有程序在听";
        return skip("pipe", way.blocked);
      }
      way.blocked = noService;
      return fail("pipe", fmt::format("服务在跑，可套接字 {} 上没有程序在听", path), kFixRestart);
    case PipeOutcome::busy:
      way.blocked = noService;
      return fail("pipe",
                  fmt::format("套接字 {} {}内一直忙", path, secondsText(kHelloLimit.count())),
                  kFixRestart);
    case PipeOutcome::timeout:
      way.blocked = noService;
      return fail("pipe",
                  fmt::format("连上了套接字 {}，可 {}内没回 hello（服务卡住了）", path,
                              secondsText(kHelloLimit.count())),
                  kFixRestart);
    case PipeOutcome::failed:
      break;
  }
  // Reached by the failed outcome, whose error fits none of the cases above, so the error text is
  // passed on as it is.
  way.blocked = noService;
  return fail("pipe", fmt::format("连不上套接字 {}：{}", path, r.error), kFixRestart);
}

bool has(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Whether this user could open the socket by its group, in words; empty
// when it can (or the socket needs no group: root).
struct GroupVerdict {
  std::string text;
  std::string_view fix;
};
// Separates two causes that look the same from outside. Say the socket group is gid 990 and the
// process holds 1000 and 27: if the database lists the user as a member, a new login is enough,
// and if not, the user must be added first.
GroupVerdict groupVerdict(const LinuxDoctorSystem& sys, const Identity& id,
                          const Result<std::optional<GroupFacts>>& group) {
  if (id.uid == 0) return {};
  if (!group)
    return {"查不了组 " + std::string(kSocketGroupName) + "：" + group.error().message(), kFixJoin};
  if (!*group)
    return {fmt::format("没有组 {}：只有 root 能打开套接字 {}", kSocketGroupName, sys.socket),
            kFixJoin};
  const GroupFacts& g = **group;
  // Judges by what the process holds now, not by the database. The effective gid is tested as
  // well, since the supplementary list need not contain it.
  const bool holds = id.gid == g.gid || has(id.groups, g.gid);
  if (holds) return {};
  const std::string who = id.name.empty() ? fmt::format("uid {}", id.uid) : "用户 " + id.name;
  // Membership can be recorded in two places: the group's member list, which goes by name, or the
  // user's own primary group, which the member list often leaves out.
  const bool listed = (!id.name.empty() &&
                       std::find(g.members.begin(), g.members.end(), id.name) != g.members.end()) ||
                      id.primaryGid == g.gid;
  if (listed)
    return {fmt::format("{} 在组 {} 里，可这次登录还没有这个组（加进组之后没重新登录）", who,
                        kSocketGroupName),
            kFixRelogin};
  return {fmt::format("{} 不在组 {} 里，打不开套接字 {}", who, kSocketGroupName, sys.socket),
          kFixJoin};
}

std::string allowFix(const Identity& id) {
  const std::string who = id.name.empty() ? std::to_string(id.uid) : id.name;
  return "sudo kestrune-helper allow --uid " + who + "（把这个用户加进能用的人）";
}

// What helper.json says of this user: nullopt when it cannot be read
// (an ordinary user may not read the data directory).
std::optional<bool> allowedBySettings(const LinuxDoctorSystem& sys, const Identity& id) {
  const LoadedSettings s = sys.loadSettings(sys.settings);
  if (!s.status) return std::nullopt;
  Peer p;
  p.uid = id.uid;
  p.gid = id.gid;
  for (uint32_t g : id.groups) p.groups.push_back(g);
  return s.settings.allows(p, [&sys](const std::string& name) -> std::optional<int64_t> {
    auto g = sys.group(name);
    if (!g || !*g) return std::nullopt;
    return static_cast<int64_t>((*g)->gid);
  });
}

// version and access: from the hello when there was one, else access from
// what the machine says of this user.
void helloChecks(const LinuxDoctorSystem& sys, const std::optional<PipeReply>& hello, Way& way,
                 const Result<std::optional<GroupFacts>>& group, std::vector<Check>& out) {
  const Result<Identity> id = sys.identity();
  if (!id) {
    out.push_back(skip("version", way.blocked.empty() ? "认不出这个用户" : way.blocked));
    out.push_back(fail("access", "认不出这个用户：" + id.error().message(), kFixJoin));
    // An earlier reason is kept because it is nearer the root cause. With none, this one is set so
    // that the core check is skipped too.
    if (way.blocked.empty()) way.blocked = "认不出这个用户";
    return;
  }
  const GroupVerdict gv = groupVerdict(sys, *id, group);
  if (!way.blocked.empty()) {
    out.push_back(skip("version", way.blocked));
    if (!gv.text.empty()) {
      out.push_back(fail("access", gv.text, gv.fix));
      return;
    }
    // Without a hello, access is judged from the group and from helper.json. Root needs no entry
    // there, so its settings are not read.
    const std::optional<bool> allowed = id->uid == 0 ? true : allowedBySettings(sys, *id);
    // Only a definite no matches: an empty optional compared with false is not equal, so
    // unreadable settings lead to a skip and not to a false accusation.
    if (allowed == false)
      out.push_back(
          fail("access",
               fmt::format("helper.json 不让这个用户用（allow_uids、allow_groups 里都没有 "
                           "uid {} 和它的组）",
                           id->uid),
               allowFix(*id)));
    else
      out.push_back(skip("access", way.blocked));
    return;
  }
  // An empty way.blocked means pipeCheck got as far as an answered or denied dial, so hello holds
  // a value here.
  const PipeReply& r = *hello;
  const Response& resp = r.response;
  if (r.outcome == PipeOutcome::denied) {
    out.push_back(skip("version", "这个用户打不开套接字，问不到版本"));
    // The group explains most denials and brings its own fix. If this user does hold the group,
    // the cause lies elsewhere and only the plain refusal is reported.
    out.push_back(gv.text.empty()
                      ? fail("access",
                             fmt::format("这个用户打不开套接字 {}（拒绝访问）", sys.socket),
                             kFixRestart)
                      : fail("access", gv.text, gv.fix));
    way.blocked = "这个用户打不开套接字";
    return;
  }
  // The socket opened, so group and mode are fine, but the service turned this uid away. The fix
  // therefore changes the allowed users and not the group.
  if (!resp.ok && resp.error && resp.error->code == code::kForbidden) {
    out.push_back(skip("version", "服务不让这个用户用，问不到版本"));
    out.push_back(fail("access", "服务不让这个用户用：" + resp.error->message, allowFix(*id)));
    way.blocked = "服务不让这个用户用";
    return;
  }
  const std::optional<DoctorHello> h = doctorVersionCheck(resp, kFixUpdate, out, way.blocked);
  if (!h) return;
  out.push_back(pass("access", fmt::format("服务让这个用户用（uid {}）", h->uid)));
}

// Looks at the file before the output of its version command, so a wrong type, owner or mode is
// reported ahead of any trouble in running it. The path is read with lstat, so a symbolic link
// fails as not being a regular file.
Check singBoxCheck(const LinuxDoctorSystem& sys) {
  const std::string& path = sys.singBox;
  const auto facts = sys.lstat(path);
  if (!facts)
    return fail("singbox", "看不了 sing-box：" + facts.error().message(), kFixReinstallApp);
  if (!*facts) return fail("singbox", "没有 sing-box：" + path, kFixReinstallApp);
  const FileFacts& f = **facts;
  const std::string fixOwner =
      "sudo chown root:root " + path + "，sudo chmod 755 " + path + "（或者重装 Kestrune App）";
  if (!S_ISREG(f.mode))
    return fail("singbox", "sing-box 不是普通文件（是" + kindName(f.mode) + "）：" + path,
                kFixReinstallApp);
  if (f.uid != 0)
    return fail("singbox", fmt::format("sing-box 不是 root 的（uid {}）：{}", f.uid, path),
                fixOwner);
  // Writable by a group other than root's, or by everyone: someone else
  // could put another program in the service's hands.
  if ((f.mode & S_IWOTH) || ((f.mode & S_IWGRP) && f.gid != 0))
    return fail("singbox", fmt::format("sing-box 别人也能改（{:04o}）：{}", f.mode & 07777, path),
                fixOwner);
  // error has to be read before status, because a program that never ran or was killed leaves
  // status at 0.
  const DoctorRun v = sys.singBoxVersion();
  if (!v.error.empty()) return fail("singbox", "sing-box 跑不起来：" + v.error, kFixReinstallApp);
  const std::string version = versionFromOutput(v.output);
  if (v.status != 0 || version.empty())
    return fail("singbox",
                "sing-box 跑不起来：" + (v.status != 0 ? fmt::format("退出码 {}", v.status)
                                                       : std::string("它没说版本")),
                kFixReinstallApp);
  return pass("singbox", "sing-box " + version + "（" + path + "）");
}

Check placeCheck(std::string_view id, const std::vector<std::string>& problems,
                 std::string passText, std::string_view fix) {
  if (!problems.empty()) return fail(id, joined(problems, "；"), fix);
  return pass(id, std::move(passText));
}

Check networkCheck(const LinuxDoctorSystem& sys) {
  auto n = sys.network();
  if (!n) return fail("network", "读不了路由表：" + n.error().message(), kFixNetwork);
  if (!n->Online)
    return fail("network", "没有能上网的默认网络（不算 Kestrune 的 TUN）", kFixNetwork);
  return pass("network", "默认网络：" + n->Name +
                             (n->Gateway.empty() ? "（没有网关）" : "（网关 " + n->Gateway + "）"));
}

}  // namespace

// Reads key=value lines in any order, skips lines without an equals sign and ignores unknown keys.
// Missing keys leave their fields empty or 0, which serviceCheck relies on to spot a useless
// answer.
UnitState parseUnitState(std::string_view show) {
  UnitState u;
  while (!show.empty()) {
    const size_t nl = show.find('\n');
    std::string_view line = show.substr(0, nl);
    show = nl == std::string_view::npos ? std::string_view() : show.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "LoadState") u.load = value;
    if (key == "ActiveState") u.active = value;
    if (key == "SubState") u.sub = value;
    if (key == "MainPID") {
      // Ten digits are enough for any uint32_t and cannot overflow the 64-bit sum. Longer values
      // may wrap in the loop, but digits is already false and the result is dropped.
      bool digits = !value.empty() && value.size() <= 10;
      uint64_t pid = 0;
      for (char c : value) {
        digits = digits && c >= '0' && c <= '9';
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
      }
      // Anything that is not a plain number in range becomes 0, the same as no main process: 812
      // stays 812, while 4294967296, -1 and an empty value all give 0.
      u.mainPid = digits && pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
    }
  }
  return u;
}

// The order is also a data flow: serviceCheck finds the owner that the socket call needs,
// pipeCheck decides whether the way is open, and helloChecks may still close it before core. The
// checks after core do not depend on way and run whatever happened before.
DoctorReport runLinuxDoctor(const LinuxDoctorSystem& sys) {
  DoctorReport r;
  auto& out = r.checks;
  Way way;
  out.push_back(serviceCheck(sys, way));

  const auto group = sys.group(std::string(kSocketGroupName));
  const auto facts = sys.lstat(sys.socket);
  // Only a root-owned socket is dialled at all.
  std::optional<PipeReply> hello;
  // hello is filled under exactly the conditions that pipeCheck has tested by the time it
  // dereferences it. Loosening the test there without this one would read an empty optional.
  if (facts && *facts && S_ISSOCK((*facts)->mode) && (*facts)->uid == 0)
    hello = sys.call("hello", "null", kHelloLimit, way.owner);
  out.push_back(pipeCheck(sys, way, facts, group, hello));
  helloChecks(sys, hello, way, group, out);

  out.push_back(singBoxCheck(sys));
  // Core needs the socket again, so it is asked only if nothing has closed the way. It passes the
  // same owner, and so each new connection is checked against the same pid.
  out.push_back(way.blocked.empty() ? doctorCoreCheck(sys.call, way.owner, kFixRestart)
                                    : skip("core", way.blocked));
  out.push_back(placeCheck("data_dir", sys.dataDirProblems(sys.dataDir),
                           sys.dataDir + " 只有 root 能动",
                           "sudo kestrune-helper install（按规矩重设 " + sys.dataDir + "）"));
  out.push_back(placeCheck(
      "program_dir", sys.programLocationProblems(sys.program),
      sys.programDir + " 和里面的程序只有 root 能改",
      "把 Kestrune 装到只有 root 能改的目录下（比如 /usr/lib/kestrune），再跑 sudo kestrune-helper "
      "install"));
  out.push_back(networkCheck(sys));
  return r;
}

namespace {

// Works on the text alone: /a/b gives /a, /b gives / and a bare b gives a dot.
std::string ownDir(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// A program run to its end: its output, or why it could not run or finish.
DoctorRun runTool(const linsys::Command& cmd, std::chrono::milliseconds limit) {
  DoctorRun t;
  auto done = linsys::RunCollect(cmd, limit, 65536);
  if (!done) {
    t.error = done.error().message();
    return t;
  }
  t.output = done->output;
  // A killed program has no exit status worth reading, so the reason goes into error and status
  // keeps its 0. Callers must test error first.
  if (done->killed || done->exit.signalled()) {
    t.error = done->status().error().message();
    return t;
  }
  t.status = done->exit.code;
  return t;
}

DoctorRun systemctl(const std::vector<std::string>& args) {
  linsys::Command cmd;
  // The absolute path keeps the caller's PATH from choosing the program, and LC_ALL=C keeps its
  // messages untranslated, since serviceCheck may quote the first line.
  cmd.path = "/usr/bin/systemctl";
  cmd.args = args;
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  cmd.dir = "/";
  return runTool(cmd, kSystemctlLimit);
}

// sing-box is never run as root: root asks as sing-box's own user.
DoctorRun singBoxVersion(const std::string& path) {
  linsys::Command cmd;
  cmd.path = path;
  cmd.args = {"version"};
  cmd.env = coreEnv("/");
  cmd.dir = "/";
  // Only root can switch to another user, so anyone else runs it as themselves. For root, a failed
  // lookup or a missing user ends with an error before anything is started.
  if (::geteuid() == 0) {
    auto user = linsys::LookupUser(LinuxCoreOptions{}.user);
    if (!user) return {user.error().message(), 0, ""};
    if (!*user)
      return {"没有用户 " + LinuxCoreOptions{}.user +
                  "：sing-box 不用 root 跑，这个用户由 kestrune-helper install 建",
              0, ""};
    cmd.creds.uid = (*user)->uid;
    cmd.creds.gid = (*user)->gid;
  }
  return runTool(cmd, kSingBoxLimit);
}

Result<std::optional<FileFacts>> lstatFacts(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing path is an empty answer. Other failures, such as a directory that may not be
    // searched, stay errors so the checks do not report the file as absent.
    if (errno == ENOENT) return std::optional<FileFacts>();
    return Error::posix(errno, "lstat " + path + "：" + errnoText(errno));
  }
  return std::optional<FileFacts>(FileFacts{st.st_mode, st.st_uid, st.st_gid});
}

// Uses the effective ids, since those decide what the kernel lets this process open. The database
// adds only the name and primary group, which lets groupVerdict compare what is held with what is
// recorded.
Result<Identity> identity() {
  Identity id;
  id.uid = ::geteuid();
  id.gid = ::getegid();
  auto groups = linsys::ProcessGroups();
  if (!groups) return groups.error();
  id.groups = std::move(*groups);
  auto user = linsys::LookupUserById(id.uid);
  if (!user) return user.error();
  if (*user) {
    id.name = (*user)->name;
    id.primaryGid = (*user)->gid;
  } else {
    // With no entry in the database the held gid stands in. groupVerdict has already tested that
    // gid, so this cannot make it ask for a new login by mistake.
    id.primaryGid = id.gid;
  }
  return id;
}

Result<std::optional<GroupFacts>> groupFacts(const std::string& name) {
  auto g = linsys::LookupGroupEntry(name);
  if (!g) return g.error();
  if (!*g) return std::optional<GroupFacts>();
  return std::optional<GroupFacts>(GroupFacts{(*g)->gid, (*g)->members});
}

std::string processImage(uint32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length must come from its return value.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  // Another user's process hides its program but not its name.
  auto comm = readFile(proc + "/comm");
  if (!comm) return "";
  std::string name = *comm;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// One request over the socket, dialled by the client's dialer (which talks
// only to root's server), all within limit.
PipeReply socketCall(const std::string& path, std::string_view method, std::string_view params,
                     std::chrono::milliseconds limit, std::optional<uint32_t> owner) {
  PipeReply r;
  // Taken before dialling, so connecting and talking share one limit: if the dial uses 300 ms of
  // 2000, the exchange has 1700 left.
  const auto deadline = StreamClock::now() + limit;
  auto conn = defaultDialer()(path, limit);
  if (!conn) {
    r.error = conn.error().message();
    // 0 stands for an error without an errno and matches none of the tests below. ECONNREFUSED on
    // a Unix socket means the file is there but nobody listens, and EAGAIN that the listener's
    // queue is full.
    const int e = conn.error().errnoCode().value_or(0);
    if (e == ENOENT || e == ECONNREFUSED)
      r.outcome = PipeOutcome::absent;
    else if (e == EACCES || e == EPERM)
      r.outcome = PipeOutcome::denied;
    else if (conn.error().is(ErrorKind::Timeout) || e == EAGAIN)
      r.outcome = PipeOutcome::busy;
    else
      r.outcome = PipeOutcome::failed;
    return r;
  }
  Stream& c = **conn;
  // The pid comes from the kernel's record of the peer and not from anything the server says, so
  // it can be compared before the first byte is sent.
  if (auto* unix = dynamic_cast<linsys::UnixConn*>(&c))
    if (auto peer = linsys::PeerIdsOf(unix->fd())) r.serverPid = static_cast<uint32_t>(peer->pid);
  // Nothing is said to a process that is not the service (nor the service
  // manager, which holds a socket it passes on).
  if (owner && r.serverPid != 0 && r.serverPid != *owner && r.serverPid != kServiceManagerPid) {
    (void)c.close();
    r.outcome = PipeOutcome::stranger;
    return r;
  }
  c.setDeadline(deadline);
  doctorExchange(c, method, params, r, kNoSlotText);
  return r;
}

}  // namespace

Status linuxDoctor(std::string_view, const Args& args, Streams& io) {
  const Paths paths = defaultPaths();
  OptionSet opts("doctor", [&io](std::string_view text) { io.err(text); });
  opts.addBool("json", false, "结果打成一行 JSON（给 App 看）");
  opts.addString("socket", paths.socket, "服务的套接字");
  opts.addString("settings", paths.settings, "helper.json（它所在的目录当数据目录查）");
  opts.addString("singbox", paths.singBox, "sing-box 在哪");
  if (Status st = opts.parseAll(args); !st)
    return Error::kind(ErrorKind::ExitCode, st.error().message(), 2);

  LinuxDoctorSystem sys;
  sys.socket = opts.getString("socket");
  sys.settings = opts.getString("settings");
  sys.dataDir = ownDir(sys.settings);
  sys.program = linsys::ExePath().value_or("");
  sys.programDir = ownDir(sys.program);
  sys.singBox = opts.getString("singbox");

  // Starts before the other probes so that its time overlaps theirs. A future from std::async
  // waits in its destructor, so this function does not return before the program has ended, even
  // if singBoxCheck never asks for the result.
  auto version = std::async(std::launch::async, singBoxVersion, sys.singBox);
  sys.systemdBooted = [] {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  };
  sys.systemctl = systemctl;
  sys.lstat = lstatFacts;
  // Holds sys by reference, so the callback works only while this object lives and must not go
  // along with a copy that outlasts it.
  sys.call = [&sys](std::string_view method, std::string_view params,
                    std::chrono::milliseconds limit, std::optional<uint32_t> owner) {
    return socketCall(sys.socket, method, params, limit, owner);
  };
  sys.processImage = processImage;
  // get() may be called once on a future, so this probe, unlike the others, must not be asked
  // twice in a run. It waits if sing-box has not finished yet.
  sys.singBoxVersion = [&version] { return version.get(); };
  sys.identity = identity;
  sys.group = groupFacts;
  sys.loadSettings = loadSettings;
  // The rules install checks before it points root at the program.
  sys.dataDirProblems = dataDirProblems;
  sys.programLocationProblems = programLocationProblems;
  sys.network = systemDefaultNet;

  return printDoctorReport(io, runLinuxDoctor(sys), opts.getBool("json"));
}

}  // namespace kh
