// The Core's processes on Linux, over the linsys layer: children held by
// pidfds, never signalled or watched by a bare pid.
#include "core/core_linux.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/ip.h"
#include "core/core.h"
#include "linsys/handover.h"
#include "linsys/process.h"
#include "linsys/rtnetlink.h"
#include "linsys/self.h"
#include "linsys/tcp.h"
#include "linsys/tun.h"
#include "linsys/users.h"

namespace kh {
namespace {

// The capabilities sing-box needs for its TUN and low ports.
constexpr int kCapNetBindService = 10;
constexpr int kCapNetAdmin = 12;

linsys::Command toCommand(const ChildCommand& c) {
  linsys::Command out;
  out.path = c.path;
  out.args = c.args;
  out.env = c.env;
  out.dir = c.dir;
  out.creds.uid = c.creds.uid;
  out.creds.gid = c.creds.gid;
  out.creds.groups = c.creds.groups;
  out.creds.ambientCaps = c.creds.ambientCaps;
  return out;
}

// The child's parent-death signal follows the thread that forked it, and
// the Core launches from connection and timer threads that end: every
// child is started here, from one thread that lives as long as the system.
class Launcher {
 public:
  Launcher() : thread_([this] { loop(); }) {}
  ~Launcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Result<linsys::Child> launch(const linsys::Command& cmd) {
    std::unique_lock lock(mu_);
    // One at a time: a launch is short, and the Core starts one child.
    cv_.wait(lock, [&] { return !job_ || stopping_; });
    if (stopping_) return Error("启动 " + cmd.path + "：helper 正在退出");
    job_ = &cmd;
    result_.reset();
    cv_.notify_all();
    cv_.wait(lock, [&] { return result_.has_value(); });
    Result<linsys::Child> r = std::move(*result_);
    result_.reset();
    job_ = nullptr;
    cv_.notify_all();
    return r;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || (job_ && !result_); });
      if (job_ && !result_) {
        const linsys::Command* cmd = job_;
        lock.unlock();
        Result<linsys::Child> r = linsys::Launch(*cmd);
        lock.lock();
        result_.emplace(std::move(r));
        cv_.notify_all();
        continue;
      }
      if (stopping_) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  const linsys::Command* job_ = nullptr;
  std::optional<Result<linsys::Child>> result_;
  std::thread thread_;  // last: it starts once the fields above exist
};

ChildExit exitOf(const linsys::ExitStatus& e) {
  if (e.signalled()) return ChildExit{-1, e.signalName()};
  return ChildExit{static_cast<uint32_t>(e.code), ""};
}

// The polite stop is SIGTERM to the child's group, through its pidfd.
class LinuxChild final : public CoreChild {
 public:
  explicit LinuxChild(linsys::Child c) : c_(std::move(c)) {}
  int pid() const override { return c_.process.pid(); }
  Result<size_t> read(char* buf, size_t size) override { return c_.output->read(buf, size); }
  void closeOutput() override { c_.output->close(); }
  // Whatever the child leaves goes with it: its group is killed once it
  // has exited, before the reap (while its number is still the child's),
  // and what that and any earlier exit left to this process as their
  // subreaper is ended and reaped after.
  Result<ChildExit> wait() override {
    Result<bool> exited = c_.process.WaitExited(std::chrono::milliseconds(-1));
    if (exited && *exited) (void)c_.process.SignalGroup(SIGKILL);
    Result<linsys::ExitStatus> e = c_.process.Wait();
    linsys::EndOrphans();
    if (!e) return e.error();
    return exitOf(*e);
  }
  Status interrupt() override { return c_.process.SignalGroup(SIGTERM); }
  Status kill(uint32_t) override { return c_.process.Kill(); }

 private:
  linsys::Child c_;
};

// A process that is not our child: its group can be signalled only where
// the kernel does it through the pidfd, so the process itself is the
// fallback.
class LinuxHeld final : public HeldProcess {
 public:
  explicit LinuxHeld(linsys::Process p) : p_(std::move(p)) {}
  bool alive() override { return p_.alive(); }
  Status interrupt() override {
    if (Status st = p_.SignalGroup(SIGTERM); st) return st;
    return p_.Signal(SIGTERM);
  }
  Status kill(uint32_t) override { return p_.Kill(); }

 private:
  linsys::Process p_;
};

std::string ruleText(const linsys::RouteRule& r) {
  std::string s = fmt::format("{}，优先级 {}", r.family == AF_INET6 ? "IPv6" : "IPv4", r.priority);
  if (r.table != 0) s += fmt::format("，查表 {}", r.table);
  return s;
}

// A rule or link already gone (sing-box removed it while stopping) was
// not ours to report.
bool alreadyGone(const Error& e) {
  const std::optional<int> code = e.errnoCode();
  return code && (*code == ENOENT || *code == ENODEV);
}

// Removes sing-box's routing rules (both families) and its TUNs, those
// held by sing-box's user alone (no other program runs as it), logging each
// removal and each failure; nothing here stops the caller.
void cleanSingBoxNetwork(const CoreLog& log, std::optional<uint32_t> singBoxUid) {
  Result<linsys::RtNetlink> nl = linsys::RtNetlink::Open();
  if (!nl) {
    log(fmt::format("收拾 sing-box 留下的路由规则和网卡失败：{}", nl.error().message()));
    return;
  }
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    Result<std::vector<linsys::RouteRule>> rules = nl->Rules(family);
    if (!rules) {
      log(fmt::format("列 {} 路由规则失败：{}", family == AF_INET6 ? "IPv6" : "IPv4",
                      rules.error().message()));
      continue;
    }
    for (const linsys::RouteRule& r : *rules) {
      if (!linsys::IsSingBoxRule(r.priority, r.table)) continue;
      Status st = nl->DeleteRule(r);
      if (st)
        log(fmt::format("删了 sing-box 留下的路由规则（{}）", ruleText(r)));
      else if (!alreadyGone(st.error()))
        log(fmt::format("删路由规则（{}）失败：{}", ruleText(r), st.error().message()));
    }
  }
  Result<std::vector<linsys::Link>> links = nl->Links();
  if (!links) {
    log(fmt::format("列网卡失败：{}", links.error().message()));
    return;
  }
  for (const linsys::Link& l : *links) {
    if (!linsys::IsSingBoxTun(l) || !singBoxUid) continue;
    // A TUN that another program holds (a VPN's tun0), or that no one
    // does, is not sing-box's.
    Result<std::vector<uint32_t>> holders = linsys::TunHolderUids(l.name);
    if (!holders) {
      log(fmt::format("查谁开着网卡「{}」失败：{}", l.name, holders.error().message()));
      continue;
    }
    if (holders->empty() ||
        std::any_of(holders->begin(), holders->end(), [&](uint32_t u) { return u != *singBoxUid; }))
      continue;
    Status st = nl->DeleteLink(l);
    if (st)
      log(fmt::format("删了 sing-box 留下的网卡「{}」", l.name));
    else if (!alreadyGone(st.error()))
      log(fmt::format("删网卡「{}」失败：{}", l.name, st.error().message()));
  }
}

class LinuxSystem final : public CoreSystem {
 public:
  // A grandchild the child leaves must come to the service, not to PID 1
  // (which may never reap it): the subreaper bit is asked for here, with the
  // launcher, so that whoever runs children through this system has it
  // before the first one starts.
  explicit LinuxSystem(LinuxCoreOptions o)
      : o_(std::move(o)), subreaper_(linsys::BecomeChildSubreaper()) {
    if (o_.singBox.empty()) o_.singBox = installedSingBox();
  }

  Result<std::unique_ptr<CoreChild>> launch(const ChildCommand& cmd) override {
    // What the child leaves behind would otherwise escape its end.
    if (!subreaper_) return subreaper_.error();
    Result<linsys::Child> child = launcher_.launch(toCommand(cmd));
    if (!child) return child.error();
    return std::unique_ptr<CoreChild>(std::make_unique<LinuxChild>(std::move(*child)));
  }

  CheckOutcome runCheck(const ChildCommand& cmd, std::chrono::milliseconds limit) override {
    // Synchronous on the calling thread, which outlives the check.
    Result<linsys::Completed> r = linsys::RunCollect(toCommand(cmd), limit, kCheckOutputTail);
    // Its group went with it; anything that left the group goes here.
    linsys::EndOrphans();
    if (!r) return {"", r.error()};
    return {r->output, r->status()};
  }

  std::vector<std::string> platformEnv(const std::string&) override { return {}; }

  Result<ChildCredentials> childCredentials() override {
    Result<std::optional<linsys::UserEntry>> user = linsys::LookupUser(o_.user);
    if (!user) return user.error().wrap("找不到 sing-box 的用户 " + o_.user + "：");
    if (!*user)
      return Error("没有用户 " + o_.user +
                   "：sing-box 不用 root 跑，这个用户由 kestrune-helper install 建");
    ChildCredentials c;
    c.uid = (*user)->uid;
    c.gid = (*user)->gid;
    c.ambientCaps = (uint64_t{1} << kCapNetAdmin) | (uint64_t{1} << kCapNetBindService);
    return c;
  }

  Status giveWorkDir(const std::string& dir, const ChildCredentials& creds) override {
    // A child that runs as the service reaches its directory as it is.
    if (!creds.uid && !creds.gid) return {};
    return linsys::HandOverDir(dir, creds.uid.value_or(::geteuid()),
                               creds.gid.value_or(::getegid()));
  }

  std::string_view politeStop() const override { return "SIGTERM"; }

  bool processAlive(int pid) override {
    if (pid <= 0) return false;
    std::lock_guard lock(aliveMu_);
    for (auto it = alive_.begin(); it != alive_.end();) {
      if (it->first != pid && !it->second.alive())
        it = alive_.erase(it);
      else
        ++it;
    }
    // Held from the first time it is seen alive, so that a later holder of
    // the pid is never taken for it.
    if (auto it = alive_.find(pid); it != alive_.end()) {
      if (it->second.alive()) return true;
      alive_.erase(it);
      return false;
    }
    Result<linsys::Process> p = linsys::OpenProcess(pid);
    if (!p || !p->alive()) return false;
    alive_.emplace(pid, std::move(*p));
    return true;
  }

  std::unique_ptr<HeldProcess> openSingBox(int pid) override {
    Result<linsys::Process> p = linsys::OpenProcess(pid);
    if (!p) return nullptr;
    Result<std::string> exe = linsys::ProcessExe(*p);
    // A sing-box replaced on disk while it ran is still the one we started.
    if (!exe || (*exe != o_.singBox && *exe != o_.singBox + " (deleted)")) return nullptr;
    Result<uint32_t> uid = linsys::ProcessUid(*p);
    Result<std::optional<linsys::UserEntry>> user = linsys::LookupUser(o_.user);
    if (!uid || !user || !*user || *uid != (*user)->uid) return nullptr;
    return std::make_unique<LinuxHeld>(std::move(*p));
  }

  bool dialable(const std::string& addr, std::chrono::milliseconds limit) override {
    const std::optional<HostPort> hp = splitHostPort(addr);
    const std::optional<uint16_t> port = hp ? linsys::TcpPort(hp->port) : std::nullopt;
    return port && linsys::DialTcp(hp->host, *port, limit);
  }

  // What sing-box's TUN leaves on Linux and what cuts the user's network:
  // its routing rules and its device.
  void cleanNetwork(const CoreLog& log) override {
    Result<std::optional<linsys::UserEntry>> user = linsys::LookupUser(o_.user);
    std::optional<uint32_t> uid;
    if (user && *user) uid = (*user)->uid;
    cleanSingBoxNetwork(log, uid);
  }

 private:
  LinuxCoreOptions o_;
  const Status subreaper_;
  std::mutex aliveMu_;
  std::map<int, linsys::Process> alive_;
  Launcher launcher_;
};

}  // namespace

std::shared_ptr<CoreSystem> linuxCoreSystem(LinuxCoreOptions opts) {
  return std::make_shared<LinuxSystem>(std::move(opts));
}

std::shared_ptr<CoreSystem> platformCoreSystem() { return linuxCoreSystem({}); }

std::string installedSingBox() {
  Result<std::string> dir = linsys::ExeDir();
  return (dir && *dir != "/" ? *dir : std::string()) + "/sing-box";
}

Status secureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno, "getrandom: " + errnoText(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace kh
