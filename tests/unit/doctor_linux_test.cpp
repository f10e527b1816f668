// The Linux checklist over a fake machine: systemd's word on the unit, the
// socket's owner and mode, the group that opens it (and a session that does
// not have it yet), sing-box beside the program and the routing table.
#include "cmd/doctor_linux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

namespace kh {
namespace {

// Also MainPID in the default unit output and the default socketHolder, so the service found on
// the socket is the one systemd reports. The expected texts and calls spell it out as 40 ("pid
// 40", "hello@40"), so a change here has to be made there too.
constexpr uint32_t kServicePid = 40;
// The socket's group, the gid of group kestrune and one of alice's session groups are all this
// number. Rows break one of the three at a time. It is written out as 990 in hello() and in an
// expected text.
constexpr uint32_t kGroupGid = 990;
constexpr std::string_view kSocket = "/run/kestrune/helper.sock";

// serverPid is left alone here; Fake's call fills it in from socketHolder when the reply is handed
// out.
PipeReply answered(std::string result) {
  PipeReply r;
  r.outcome = PipeOutcome::answered;
  r.response.ok = true;
  r.response.result = std::move(result);
  return r;
}

// Leaves response.ok and response.result untouched. The "refused by the service" row also starts
// from this, with outcome answered, and then adds the error the service sent.
PipeReply unanswered(PipeOutcome o, std::string error = "") {
  PipeReply r;
  r.outcome = o;
  r.error = std::move(error);
  return r;
}

// The defaults describe a service that matches this program (1.0.0, protocol 1) and sees alice's
// uid. Doubled braces are fmt's escape for a literal brace.
std::string hello(int protocol = 1, std::string_view version = "1.0.0", int uid = 1000) {
  return fmt::format(
      R"({{"protocol":{},"helper_version":"{}","os":"linux","arch":"amd64","pid":40,)"
      R"("features":["tun"],"peer":{{"uid":{},"pid":9,"gid":1000,"groups":[990]}}}})",
      protocol, version, uid);
}

// The KEY=value lines of systemctl show, for the same four properties that the fake systemctl
// expects to be asked for. A unit with no main process has pid 0.
std::string unit(std::string_view load, std::string_view active, std::string_view sub,
                 uint32_t pid) {
  return fmt::format("LoadState={}\nActiveState={}\nSubState={}\nMainPID={}\n", load, active, sub,
                     pid);
}

// A machine where everything is as it should be; each row changes a part.
struct Fake {
  bool systemd = true;
  // The parts are an error from running the command, its exit code and its output. An error can
  // come with exit code 0, as in the "systemctl hangs" row, so the code alone does not mean
  // success.
  DoctorRun systemctl{"", 0, unit("loaded", "active", "running", kServicePid)};
  // An empty optional means that nothing is at the path. The mode holds the file type as well as
  // the permission bits, as lstat gives them.
  std::optional<FileFacts> socket = FileFacts{S_IFSOCK | 0660, 0, kGroupGid};
  bool listening = true;                // something listens on the socket
  uint32_t socketHolder = kServicePid;  // the process that serves it
  // std::less<> lets the call lambda look up a string_view without building a std::string first.
  std::map<std::string, PipeReply, std::less<>> replies{
      {"hello", answered(hello())},
      {"status",
       answered(R"({"state":"idle","run_id":"","pid":0,"uptime_ms":0,"restarts":0,"log_seq":3})")},
  };
  // Pids that are not listed get an empty image path.
  std::map<uint32_t, std::string> images{{777, "/home/alice/squat"}};
  // groups is what this login session holds, while primaryGid is kept apart from it. The two can
  // differ until the user logs in again, and the access rows rely on that.
  Result<Identity> id = Identity{1000, 1000, {1000, kGroupGid}, "alice", 1000};
  std::optional<GroupFacts> group = GroupFacts{kGroupGid, {"bob", "alice"}};
  // The first two lists in Settings are the allowed uids and the allowed groups. The second part
  // of LoadedSettings is the error from loading; empty here.
  LoadedSettings settings{Settings{{1000}, {}, {}, "", ""}, {}};
  std::optional<FileFacts> singBox = FileFacts{S_IFREG | 0755, 0, 0};
  DoctorRun version{"", 0, "sing-box version 1.13.2\n\nEnvironment: go1.24 linux/amd64\n"};
  std::vector<std::string> dataDirProblems, programProblems;
  Result<NetState> net = NetState{true, "0123456789abcdef", "eth0", "192.168.1.1"};

  // Entries look like "hello@40", or "hello@any" when no owner was demanded. Attempts that fail
  // are recorded too.
  std::vector<std::string> calls;  // method and the owner asked for
  int versionRuns = 0;

  // Whether the kernel would let this user connect to the socket.
  bool mayOpen() const {
    // With no known identity there are no groups to compare, so the connection is denied.
    if (!id) return false;
    // Root gets past the permission bits, which is why a 0600 socket still opens for uid 0.
    if (id->uid == 0) return true;
    // The caller has to make sure the socket exists: call answers absent before it gets here. The
    // mask drops the file type bits.
    const uint32_t perm = socket->mode & 0777;
    if (perm & 0006) return true;
    const auto& groups = id->groups;
    // The session's own gid counts as well as its supplementary groups. primaryGid does not: a
    // group set in the account after login opens nothing yet.
    const bool inGroup = id->gid == socket->gid ||
                         std::find(groups.begin(), groups.end(), socket->gid) != groups.end();
    // Both group bits are needed. With 0660 and gid 990, alice passes through her groups; take 990
    // out of them and hello is denied.
    return inGroup && (perm & 0060) == 0060;
  }

  // The lambdas hold a pointer to this Fake, so it must outlive the returned system. They read the
  // fields when called, so a row's changes have to be in place before the checks run, not before
  // this call.
  LinuxDoctorSystem system() {
    LinuxDoctorSystem s;
    s.socket = std::string(kSocket);
    s.settings = "/var/lib/kestrune/helper.json";
    s.dataDir = "/var/lib/kestrune";
    s.program = "/usr/lib/kestrune/kestrune-helper";
    s.programDir = "/usr/lib/kestrune";
    s.singBox = "/usr/lib/kestrune/sing-box";
    s.systemdBooted = [this] { return systemd; };
    s.systemctl = [this](const std::vector<std::string>& args) {
      // Pins the exact command line. The properties asked for must stay in step with the keys
      // unit() writes.
      EXPECT_EQ(args, (std::vector<std::string>{"show", "kestrune-helper.service", "-p",
                                                "LoadState,ActiveState,SubState,MainPID"}));
      return systemctl;
    };
    // A missing file is a success with an empty optional. A path the tests do not know is an error
    // instead, so a check that looks somewhere new does not pass for one that found nothing.
    s.lstat = [this](const std::string& path) -> Result<std::optional<FileFacts>> {
      if (path == kSocket) return socket;
      if (path == "/usr/lib/kestrune/sing-box") return singBox;
      return Error::posix(ENOENT, "unexpected " + path);
    };
    s.call = [this](std::string_view method, std::string_view, std::chrono::milliseconds limit,
                    std::optional<uint32_t> owner) {
      // Recorded before the early returns below, so a request the checks should not have made
      // shows up even when it would have been denied.
      calls.push_back(std::string(method) + "@" + (owner ? std::to_string(*owner) : "any"));
      EXPECT_LE(limit, kHelloLimit) << method;
      // The order follows a real connect: first whether somebody listens, then permission, and
      // only then who is at the other end.
      if (!socket || !listening) return unanswered(PipeOutcome::absent, "nobody");
      if (!mayOpen()) return unanswered(PipeOutcome::denied, "connect: Permission denied");
      // With owner 40 and holder 777 the reply is stranger and carries pid 777, so the report can
      // name the process. Holder 1 is let through because the service manager holds the listener
      // under socket activation. Without an owner, nothing is compared.
      if (owner && socketHolder != *owner && socketHolder != 1) {
        PipeReply r = unanswered(PipeOutcome::stranger);
        r.serverPid = socketHolder;
        return r;
      }
      auto it = replies.find(method);
      PipeReply r = it == replies.end() ? unanswered(PipeOutcome::failed, "?") : it->second;
      // A refusal by the service also has outcome answered, so it carries the pid too.
      if (r.outcome == PipeOutcome::answered) r.serverPid = socketHolder;
      return r;
    };
    // Counts before indexing, because operator[] would add an empty entry for an unknown pid.
    s.processImage = [this](uint32_t pid) { return images.count(pid) ? images[pid] : ""; };
    s.singBoxVersion = [this] {
      ++versionRuns;
      return version;
    };
    s.identity = [this] { return id; };
    s.group = [this](const std::string& name) -> Result<std::optional<GroupFacts>> {
      if (name == "kestrune") return group;
      // Another name gives "no such group", which is not an error.
      return std::optional<GroupFacts>();
    };
    s.loadSettings = [this](const std::string& path) {
      EXPECT_EQ(path, "/var/lib/kestrune/helper.json");
      return settings;
    };
    s.dataDirProblems = [this](const std::string& dir) {
      EXPECT_EQ(dir, "/var/lib/kestrune");
      return dataDirProblems;
    };
    s.programLocationProblems = [this](const std::string& exe) {
      EXPECT_EQ(exe, "/usr/lib/kestrune/kestrune-helper");
      return programProblems;
    };
    s.network = [this] { return net; };
    return s;
  }
};

// P pass, F fail, S skip, in the order of the checks.
std::string verdicts(const DoctorReport& r) {
  // One letter for each check, so a string of nine can be read by position: "PPPPFPPPP" means that
  // the fifth, singbox, failed.
  std::string v;
  for (const Check& c : r.checks)
    v += c.verdict == Verdict::pass ? 'P' : c.verdict == Verdict::fail ? 'F' : 'S';
  return v;
}

// The result refers into r.checks, so the report has to outlive it. An unknown id gives a skip
// with empty text, which fails the callers' expectations instead of crashing them.
const Check& check(const DoctorReport& r, std::string_view id) {
  for (const Check& c : r.checks)
    if (c.id == id) return c;
  static const Check none{"<none>", Verdict::skip, "", ""};
  return none;
}

TEST(LinuxDoctorChecks, TheChecksInOrder) {
  Fake f;
  DoctorReport r = runLinuxDoctor(f.system());
  std::vector<std::string> ids;
  for (const Check& c : r.checks) ids.push_back(c.id);
  // This order gives the letters of verdicts() their meaning in the other tests. Adding or moving
  // a check means rewriting all the verdict strings.
  EXPECT_EQ(ids, (std::vector<std::string>{"service", "pipe", "version", "access", "singbox",
                                           "core", "data_dir", "program_dir", "network"}));
  EXPECT_EQ(verdicts(r), "PPPPPPPPP");
  EXPECT_TRUE(r.ok());
  // A check that passes offers no fix.
  for (const Check& c : r.checks) EXPECT_EQ(c.fix, "") << c.id;
  // Two requests and no more, hello before status, both demanding the pid that systemd reported.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"hello@40", "status@40"}));
  EXPECT_EQ(check(r, "service").text, "服务 kestrune-helper.service 在跑（pid 40）");
  EXPECT_EQ(check(r, "pipe").text, "服务（pid 40）在套接字 /run/kestrune/helper.sock 上应答");
  EXPECT_EQ(check(r, "access").text, "服务让这个用户用（uid 1000）");
  EXPECT_EQ(check(r, "singbox").text, "sing-box 1.13.2（/usr/lib/kestrune/sing-box）");
  EXPECT_EQ(check(r, "network").text, "默认网络：eth0（网关 192.168.1.1）");
}

TEST(LinuxDoctorChecks, Situations) {
  // Leaves the socket file in place: connecting then gives absent although lstat still finds a
  // socket.
  const auto stopped = [](Fake& f) {
    f.systemctl.output = unit("loaded", "failed", "failed", 0);
    f.listening = false;
  };
  struct Row {
    const char* what;
    std::function<void(Fake&)> setUp;
    // All nine verdicts, so a row also proves which checks a fault skips and which it leaves
    // alone.
    std::string verdicts;
    std::string failing;  // the check looked at
    // Found as a part of the text, so a row may give just the piece that tells its case from the
    // others.
    std::string text;     // in its text
    std::string fix;      // in its fix
  } rows[] = {
      // The unit.
      {"systemd is not PID 1", [](Fake& f) { f.systemd = false; }, "FPPPPPPPP", "service",
       "systemd 没在跑（这台机器不是用 systemd 启动的），问不了服务 kestrune-helper.service",
       "kestrune-helper run"},
      {"systemctl fails",
       [](Fake& f) {
         // Not being able to ask systemd fails service alone. The socket still answers, so the
         // later checks run and pass.
         f.systemctl = {"", 1, "Failed to connect to bus: No such file or directory\n"};
       },
       "FPPPPPPPP", "service",
       "问不了 systemd：systemctl show 退出码 1：Failed to connect to bus: No such file or "
       "directory",
       "systemctl status kestrune-helper"},
      {"systemctl hangs",
       [](Fake& f) {
         // Exit code 0 beside an error: the error must win, or an empty output would be read as
         // the unit's state.
         f.systemctl = {"systemctl 被杀掉了（超时）", 0, ""};
       },
       "FPPPPPPPP", "service", "问不了 systemd：systemctl 被杀掉了（超时）",
       "systemctl status kestrune-helper"},
      {"unit not installed",
       [](Fake& f) {
         // MainPID is 0 and no socket is left, so pipe, version, access and core are skipped.
         // sing-box, the two directories and the network do not need the service and are still
         // checked.
         f.systemctl.output = unit("not-found", "inactive", "dead", 0);
         f.socket.reset();
       },
       "FSSSPSPPP", "service", "没装后台服务 kestrune-helper.service",
       "sudo kestrune-helper install"},
      {"unit masked",
       [](Fake& f) {
         f.systemctl.output = unit("masked", "inactive", "dead", 0);
         f.socket.reset();
       },
       "FSSSPSPPP", "service", "被屏蔽了（masked）", "sudo systemctl unmask kestrune-helper"},
      {"unit file broken",
       [](Fake& f) {
         f.systemctl.output = unit("bad-setting", "inactive", "dead", 0);
         f.socket.reset();
       },
       "FSSSPSPPP", "service", "单元文件有问题（LoadState=bad-setting）",
       "systemctl status kestrune-helper"},
      // A dead service's socket is left; nobody listens on it.
      {"service failed", stopped, "FSSSPSPPP", "service",
       "服务 kestrune-helper.service 没在跑（failed/failed）", "sudo systemctl restart"},
      {"service restarting in circles",
       [](Fake& f) {
         // The unit is loaded and not failed, yet between restarts it has no process. That counts
         // as not running.
         f.systemctl.output = unit("loaded", "activating", "auto-restart", 0);
         f.socket.reset();
       },
       "FSSSPSPPP", "service", "没在跑（activating/auto-restart）", "systemctl status"},
      // The socket.
      {"socket missing while the service runs", [](Fake& f) { f.socket.reset(); }, "PFSSPSPPP",
       "pipe", "服务在跑，可套接字 /run/kestrune/helper.sock 不在",
       "journalctl -u kestrune-helper"},
      {"nobody listens while the service runs", [](Fake& f) { f.listening = false; }, "PFSSPSPPP",
       "pipe", "服务在跑，可套接字 /run/kestrune/helper.sock 上没有程序在听",
       "sudo systemctl restart kestrune-helper"},
      {"a file in the socket's place",
       [](Fake& f) {
         f.socket = FileFacts{S_IFREG | 0644, 0, 0};
       },
       "PFSSPSPPP", "pipe", "/run/kestrune/helper.sock 不是套接字（是文件）",
       "sudo rm /run/kestrune/helper.sock"},
      {"socket of another user",
       [](Fake& f) {
         // Both owner and mode are wrong here, and the owner is what gets reported. The socket is
         // not spoken to, so what depends on an answer is skipped.
         f.socket = FileFacts{S_IFSOCK | 0666, 1000, 1000};
       },
       "PFSSPSPPP", "pipe", "套接字 /run/kestrune/helper.sock 不是 root 的（uid 1000），不跟它说话",
       "sudo rm /run/kestrune/helper.sock"},
      {"socket open to everyone",
       [](Fake& f) {
         // Only the mode is wrong. hello still gets through, so pipe fails while version, access
         // and core pass.
         f.socket = FileFacts{S_IFSOCK | 0666, 0, kGroupGid};
       },
       "PFPPPPPPP", "pipe",
       "套接字 /run/kestrune/helper.sock 是 0666（gid 990），应该是 0660、组 kestrune",
       "sudo systemctl restart kestrune-helper"},
      // Made before the group was: root alone can open it.
      {"socket without the group that exists",
       [](Fake& f) {
         // alice is in the group, but the socket has gid 0 and mode 0600, so hello is denied. Both
         // pipe and access fail. The same socket is right when the group does not exist, as a
         // later row shows.
         f.socket = FileFacts{S_IFSOCK | 0600, 0, 0};
       },
       "PFSFPSPPP", "pipe", "是 0600（gid 0），应该是 0660、组 kestrune",
       "sudo systemctl restart kestrune-helper"},
      {"served by another process", [](Fake& f) { f.socketHolder = 777; }, "PFSSPSPPP", "pipe",
       "套接字 /run/kestrune/helper.sock 被别的进程占着：pid 777（/home/alice/squat）",
       "结束 pid 777（/home/alice/squat）"},
      {"served while the service is stopped",
       [](Fake& f) {
         f.systemctl.output = unit("loaded", "inactive", "dead", 0);
         // A stopped unit has MainPID 0, so the owner demanded is 0 and this holder matches it.
         // hello is answered by a process without a usable pid, hence the advice to reboot rather
         // than to end a process.
         f.socketHolder = 0;
       },
       "FFSSPSPPP", "pipe", "服务没在跑，可有进程在套接字 /run/kestrune/helper.sock 上应答",
       "重启电脑"},
      {"hello times out",
       [](Fake& f) { f.replies["hello"] = unanswered(PipeOutcome::timeout, "i/o timeout"); },
       "PFSSPSPPP", "pipe", "3 秒内没回 hello（服务卡住了）", "sudo systemctl restart"},
      {"listener queue full",
       [](Fake& f) { f.replies["hello"] = unanswered(PipeOutcome::busy, "i/o timeout"); },
       "PFSSPSPPP", "pipe", "3 秒内一直忙", "sudo systemctl restart"},
      {"server not root",
       [](Fake& f) {
         // The reply's error is put after the check's own words, so the expected text ends where
         // the error begins.
         f.replies["hello"] = unanswered(
             PipeOutcome::failed,
             "套接字 /run/kestrune/helper.sock 的另一端不是 root（uid 1000），不跟它说话");
       },
       "PFSSPSPPP", "pipe", "连不上套接字 /run/kestrune/helper.sock：套接字", "sudo systemctl"},
      // version and access.
      {"versions differ", [](Fake& f) { f.replies["hello"] = answered(hello(2, "1.1.0")); },
       "PPFPPPPPP", "version", "服务是 1.1.0（协议 2），这个程序是 1.0.0（协议 1）",
       "sudo kestrune-helper install（用这份程序更新服务）"},
      {"refused by the service",
       [](Fake& f) {
         // The service was reached and answered, so pipe passes. The refusal belongs to access,
         // and its message is passed on.
         PipeReply r = unanswered(PipeOutcome::answered);
         r.response.error = apiError{"forbidden", "uid 1000 不能用 Kestrune 的后台服务", {}};
         f.replies["hello"] = r;
       },
       "PPSFPSPPP", "access", "服务不让这个用户用：uid 1000 不能用",
       "sudo kestrune-helper allow --uid alice"},
      {"in the group, but the session lacks it", [](Fake& f) { f.id->groups = {1000}; },
       "PPSFPSPPP", "access",
       "用户 alice 在组 kestrune 里，可这次登录还没有这个组（加进组之后没重新登录）",
       "重新登录一次"},
      {"the group made primary, the session lacks it",
       [](Fake& f) {
         // With the member list emptied below, primaryGid is the one sign left that alice belongs
         // to the group. The session's gid is still 1000, so the socket stays shut.
         f.id->groups = {1000};
         f.id->primaryGid = kGroupGid;
         f.group->members.clear();
       },
       "PPSFPSPPP", "access", "在组 kestrune 里，可这次登录还没有这个组", "重新登录一次"},
      {"not in the group",
       [](Fake& f) {
         // Missing from both the session and the group's members, so logging in again would not
         // help by itself; the fix has to add the user first.
         f.id->groups = {1000};
         f.group->members = {"bob"};
       },
       "PPSFPSPPP", "access",
       "用户 alice 不在组 kestrune 里，打不开套接字 /run/kestrune/helper.sock",
       "sudo kestrune-helper install（把现在的用户加进组 kestrune 和能用的人），然后重新登录一次"},
      {"no socket group at all",
       [](Fake& f) {
         // Without the group, a root socket of 0600 is what is expected, so pipe passes and the
         // trouble is reported under access.
         f.group.reset();
         f.socket = FileFacts{S_IFSOCK | 0600, 0, 0};
       },
       "PPSFPSPPP", "access", "没有组 kestrune：只有 root 能打开套接字",
       "sudo kestrune-helper install"},
      {"session lacks the group while the service is down",
       [&stopped](Fake& f) {
         // access can fail without an answer from the service: the session's groups and the
         // group's members are enough to tell.
         stopped(f);
         f.id->groups = {1000};
       },
       "FSSFPSPPP", "access", "这次登录还没有这个组", "重新登录一次"},
      {"helper.json leaves the user out while the service is down",
       [&stopped](Fake& f) {
         stopped(f);
         // alice's uid 1000 is not in the list and no group is allowed either, so settings that
         // could be read settle it while the service is down.
         f.settings.settings.allowUIDs = {1001};
       },
       "FSSFPSPPP", "access",
       "helper.json 不让这个用户用（allow_uids、allow_groups 里都没有 uid 1000",
       "sudo kestrune-helper allow --uid alice"},
      {"user unknown",
       [](Fake& f) {
         // mayOpen() is false without an identity, so hello is denied. The reason shown is the
         // lookup's own error, not a missing group.
         f.id = Error::posix(EIO, "getpwuid_r 1000：Input/output error");
         f.replies["hello"] = unanswered(PipeOutcome::denied);
       },
       "PPSFPSPPP", "access", "认不出这个用户：getpwuid_r 1000：Input/output error",
       "sudo kestrune-helper install"},
      // sing-box.
      {"sing-box missing", [](Fake& f) { f.singBox.reset(); }, "PPPPFPPPP", "singbox",
       "没有 sing-box：/usr/lib/kestrune/sing-box", "重装 Kestrune App"},
      {"sing-box a link",
       [](Fake& f) {
         // lstat describes the link itself, and links commonly show 0777. The type has to be
         // judged before the mode, or this would be reported as writable by others.
         f.singBox = FileFacts{S_IFLNK | 0777, 0, 0};
       },
       "PPPPFPPPP", "singbox", "sing-box 不是普通文件（是链接）", "重装 Kestrune App"},
      {"sing-box of another user",
       [](Fake& f) {
         f.singBox = FileFacts{S_IFREG | 0755, 1000, 0};
       },
       "PPPPFPPPP", "singbox", "sing-box 不是 root 的（uid 1000）：/usr/lib/kestrune/sing-box",
       "sudo chown root:root /usr/lib/kestrune/sing-box"},
      {"sing-box writable by everyone",
       [](Fake& f) {
         // The write bit for others: 0757 & 0022 is 0002.
         f.singBox = FileFacts{S_IFREG | 0757, 0, 0};
       },
       "PPPPFPPPP", "singbox", "sing-box 别人也能改（0757）", "sudo chmod 755"},
      {"sing-box writable by a group",
       [](Fake& f) {
         // The group's write bit: 0775 & 0022 is 0020, and gid 1000 is not root's group. The same
         // mode with gid 0 passes in the next test.
         f.singBox = FileFacts{S_IFREG | 0775, 0, 1000};
       },
       "PPPPFPPPP", "singbox", "sing-box 别人也能改（0775）", "sudo chmod 755"},
      {"sing-box does not run",
       [](Fake& f) {
         // No error from running it, but a nonzero exit code. core still passes, since it asks the
         // service for its status and does not run the program.
         f.version = {"", 2, "panic: runtime error\n"};
       },
       "PPPPFPPPP", "singbox", "sing-box 跑不起来：退出码 2", "重装 Kestrune App"},
      {"sing-box hangs",
       [](Fake& f) {
         f.version = {"过了 2 秒还没结束，杀掉了", 0, ""};
       },
       "PPPPFPPPP", "singbox", "sing-box 跑不起来：过了 2 秒还没结束", "重装 Kestrune App"},
      // The core, the places, the network.
      {"status times out",
       [](Fake& f) { f.replies["status"] = unanswered(PipeOutcome::timeout, "i/o timeout"); },
       "PPPPPFPPP", "core", "服务 1 秒内没回 status（卡住了）", "sudo systemctl restart"},
      {"data directory and program place broken",
       [](Fake& f) {
         // Several problems are joined with "；" into one text. program_dir fails at the same time,
         // but its wording is not compared here.
         f.dataDirProblems = {"/var/lib/kestrune 是 0755", "helper.json 是 uid 1000 的"};
         f.programProblems = {"/opt 谁都能写"};
       },
       "PPPPPPFFP", "data_dir", "/var/lib/kestrune 是 0755；helper.json 是 uid 1000 的",
       "sudo kestrune-helper install"},
      {"no default network", [](Fake& f) { f.net = NetState{}; }, "PPPPPPPPF", "network",
       "没有能上网的默认网络（不算 Kestrune 的 TUN）", "连上网线或 Wi-Fi 后再试"},
      {"routes unreadable",
       [](Fake& f) { f.net = Error::posix(EACCES, "RTM_GETROUTE：Permission denied"); },
       "PPPPPPPPF", "network", "读不了路由表：RTM_GETROUTE：Permission denied", "连上网线"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new machine for each row, so one row's changes and recorded calls do not reach the next.
    Fake f;
    row.setUp(f);
    DoctorReport r = runLinuxDoctor(f.system());
    EXPECT_EQ(verdicts(r), row.verdicts);
    EXPECT_FALSE(r.ok());
    const Check& c = check(r, row.failing);
    EXPECT_EQ(c.verdict, Verdict::fail);
    EXPECT_NE(c.text.find(row.text), std::string::npos) << c.text;
    EXPECT_NE(c.fix.find(row.fix), std::string::npos) << c.fix;
    // Goes over the whole report, not just the check the row names: a skip says so and offers no
    // fix, and a failure must offer one.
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

// What looks odd but is right must not fail.
TEST(LinuxDoctorChecks, PassesThatMustStayPasses) {
  struct Row {
    const char* what;
    std::function<void(Fake&)> setUp;
    // May hold an F: in the rows with a stopped service, the point is that access is skipped
    // rather than failed. That is why ok() is not asserted in this test.
    std::string verdicts;
    std::string id;
    std::string text;  // the check's whole text
  } rows[] = {
      {"root, in no group",
       [](Fake& f) {
         // Root is in no group at all and still passes. The hello reply is changed along with the
         // identity so that both speak of uid 0.
         f.id = Identity{0, 0, {}, "root", 0};
         f.replies["hello"] = answered(hello(1, "1.0.0", 0));
       },
       "PPPPPPPPP", "access", "服务让这个用户用（uid 0）"},
      // Under socket activation the service manager holds the listener.
      {"socket held by the service manager", [](Fake& f) { f.socketHolder = 1; }, "PPPPPPPPP",
       "pipe", "服务（pid 1）在套接字 /run/kestrune/helper.sock 上应答"},
      {"no socket group, root's socket 0600",
       [](Fake& f) {
         f.id = Identity{0, 0, {}, "root", 0};
         f.group.reset();
         f.socket = FileFacts{S_IFSOCK | 0600, 0, 0};
       },
       "PPPPPPPPP", "pipe", "服务（pid 40）在套接字 /run/kestrune/helper.sock 上应答"},
      {"sing-box writable by root's group",
       [](Fake& f) {
         // Writable by group 0, which is root's own, so the mode that fails with gid 1000 is
         // accepted.
         f.singBox = FileFacts{S_IFREG | 0775, 0, 0};
       },
       "PPPPPPPPP", "singbox", "sing-box 1.13.2（/usr/lib/kestrune/sing-box）"},
      {"a default route without a gateway",
       [](Fake& f) {
         f.net = NetState{true, "0123456789abcdef", "ppp0", ""};
       },
       "PPPPPPPPP", "network", "默认网络：ppp0（没有网关）"},
      // Its uid left out, but a group of its own in: not refused.
      {"allowed by its group while the service is down",
       [](Fake& f) {
         f.systemctl.output = unit("loaded", "failed", "failed", 0);
         f.listening = false;
         // uid 1000 is missing from the list, but alice's session holds gid 990, the allowed
         // group. Compare the row with {1001} and no groups, which fails.
         f.settings.settings = Settings{{1001}, {"kestrune"}, {}, "", ""};
       },
       "FSSSPSPPP", "access", "跳过：服务没在跑"},
      // An ordinary user may not read the data directory: only the service
      // can say, and it cannot be asked.
      {"helper.json unreadable while the service is down",
       [](Fake& f) {
         f.systemctl.output = unit("loaded", "failed", "failed", 0);
         f.listening = false;
         // The error means the lists are unknown, so the Settings beside it must not be taken as
         // leaving alice out.
         f.settings = {Settings{}, Error::posix(EACCES, "open helper.json: 权限不够")};
       },
       "FSSSPSPPP", "access", "跳过：服务没在跑"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    row.setUp(f);
    DoctorReport r = runLinuxDoctor(f.system());
    EXPECT_EQ(verdicts(r), row.verdicts);
    EXPECT_EQ(check(r, row.id).text, row.text);
  }
}

// Nothing is sent past a failure, and sing-box is not run when it is not
// the root-owned file it must be.
TEST(LinuxDoctorChecks, NoRequestsPastAFailure) {
  struct Row {
    const char* what;
    std::function<void(Fake&)> setUp;
    // "hello@0" comes from a stopped unit, whose MainPID is 0: holder 40 does not match, so status
    // is not sent. "any" means that systemd gave no pid to demand. A stranger on the socket
    // likewise ends it after hello.
    std::vector<std::string> calls;
    int versionRuns;
  } rows[] = {
      {"socket of another user",
       [](Fake& f) {
         // Mode 0666 would let alice connect, so the empty list shows that the checks held back
         // because of the owner.
         f.socket = FileFacts{S_IFSOCK | 0666, 1000, 0};
       },
       {},
       1},
      {"a file in the socket's place",
       [](Fake& f) {
         f.socket = FileFacts{S_IFREG | 0600, 0, 0};
       },
       {},
       1},
      {"service stopped",
       [](Fake& f) { f.systemctl.output = unit("loaded", "inactive", "dead", 0); },
       {"hello@0"},
       1},
      {"systemd not running", [](Fake& f) { f.systemd = false; }, {"hello@any", "status@any"}, 1},
      {"served by another process", [](Fake& f) { f.socketHolder = 777; }, {"hello@40"}, 1},
      {"sing-box writable by everyone",
       [](Fake& f) {
         // The program's mode is judged before it is run: 0 runs here. The service is still asked
         // as usual, since its socket is fine.
         f.singBox = FileFacts{S_IFREG | 0777, 0, 0};
       },
       {"hello@40", "status@40"},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fake f;
    row.setUp(f);
    (void)runLinuxDoctor(f.system());
    // Compares order and number as well, so a repeated or extra request fails the row.
    EXPECT_EQ(f.calls, row.calls);
    EXPECT_EQ(f.versionRuns, row.versionRuns);
  }
}

TEST(LinuxDoctorParsing, UnitState) {
  // The lines are in another order than unit() writes them: values are found by key, not by
  // position.
  const UnitState u =
      parseUnitState("ActiveState=active\nMainPID=1234\nSubState=running\nLoadState=loaded\n");
  EXPECT_EQ(u.load, "loaded");
  EXPECT_EQ(u.active, "active");
  EXPECT_EQ(u.sub, "running");
  EXPECT_EQ(u.mainPid, 1234u);
  // No digits, trailing letters, a number above the uint32_t limit of 4294967295 and a line
  // without "=" all give 0, the same as a unit without a main process. A half-read 12 from "12a"
  // would name a wrong process.
  for (std::string_view bad : {"MainPID=\n", "MainPID=12a\n", "MainPID=99999999999\n", "MainPID"})
    EXPECT_EQ(parseUnitState(bad).mainPid, 0u) << bad;
  // A key that is absent leaves its field empty.
  EXPECT_EQ(parseUnitState("").load, "");
}

}  // namespace
}  // namespace kh
