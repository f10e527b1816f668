#include "core/core.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/trim.h"
#include "policy/policy.h"

namespace kh {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

class SteadyCoreClock final : public CoreClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  int waitUntil(std::initializer_list<const Event*> events, Clock::time_point deadline) override {
    return Event::waitAny(events, std::max(deadline - Clock::now(), Duration::zero()));
  }
};

}  // namespace

std::shared_ptr<CoreClock> steadyCoreClock() { return std::make_shared<SteadyCoreClock>(); }

// ---- Helpers ----

std::string newRunID() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(now - day));
  unsigned char b[3] = {0, 0, 0};
  (void)secureRandom(b, sizeof b);  // all-zero on failure: the time part still differs
  return fmt::format("r-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{:02x}{:02x}{:02x}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), b[0], b[1], b[2]);
}

std::vector<std::string> coreEnv(const std::string& dir) {
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir, "TMPDIR=" + dir};
}

void scanLines(const std::function<Result<size_t>(char*, size_t)>& read,
               const std::function<void(std::string_view)>& line) {
  constexpr size_t kBuf = 65536, kCap = 4096;
  std::vector<char> buf(kBuf);
  size_t begin = 0, end = 0;
  std::string cur;
  const auto append = [&](const char* p, size_t n) {
    if (cur.size() < kCap) cur.append(p, std::min(n, kCap - cur.size()));
  };
  for (;;) {
    const char* data = buf.data() + begin;
    const size_t avail = end - begin;
    if (const void* nl = std::memchr(data, '\n', avail)) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - data);
      begin += n + 1;
      if (n > 0 && data[n - 1] == '\r') --n;
      if (cur.empty()) {
        // The whole line is in the buffer: no copy needed.
        line(std::string_view(data, std::min(n, kCap)));
        continue;
      }
      append(data, n);
      line(cur);
      cur.clear();
      continue;
    }
    if (avail == kBuf) {
      // A full buffer without a line end: pass it on as a piece, keeping a
      // final CR back in case its LF comes next.
      const size_t n = data[avail - 1] == '\r' ? avail - 1 : avail;
      append(data, n);
      begin += n;
      continue;
    }
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, avail);
      begin = 0;
      end = avail;
    }
    Result<size_t> got = read(buf.data() + end, kBuf - end);
    if (!got || *got == 0) break;
    end += *got;
  }
  append(buf.data() + begin, end - begin);
  if (!cur.empty()) line(cur);
}

struct Core::Proc {
  int64_t gen = 0;
  std::string run;
  std::shared_ptr<CoreChild> cmd;
  int pid = 0;
  TimePoint startedWall;
  Clock::time_point started;
  std::shared_ptr<Event> done = Event::make();
  std::optional<ExitInfo> exit;  // Core::mu_
  bool byStop = false;           // Core::mu_
  std::shared_ptr<Event> outputDone = Event::make();
  std::once_flag closeOnce;

  void closeRead() {
    std::call_once(closeOnce, [this] { cmd->closeOutput(); });
  }
};

// ---- The Core ----

Core::Core(std::string bin, std::string stateDir, std::shared_ptr<LogRing> log,
           std::shared_ptr<SystemProxy> proxy, CoreLog logf, std::shared_ptr<CoreSystem> sys,
           CoreTimings timings, std::shared_ptr<CoreClock> clock)
    : bin_(std::move(bin)),
      stateDir_(std::move(stateDir)),
      workDir_(joinPath(stateDir_, "core")),
      log_(std::move(log)),
      proxy_(proxy ? std::move(proxy) : unsupportedProxy()),
      logf_(logf ? std::move(logf) : CoreLog([](std::string_view) {})),
      sys_(std::move(sys)),
      timings_(timings),
      clock_(clock ? std::move(clock) : steadyCoreClock()),
      closing_(Event::make()),
      tasks_(std::make_unique<TaskGroup>()) {}

Core::~Core() {
  // Before the kill: its exit, a restart and the owner watch then see
  // closing_ once they hold opMu_, and start or stop nothing.
  closing_->fire();
  {
    std::lock_guard lock(mu_);
    cancelTimerMuLocked();
    if (cur_) (void)cur_->cmd->kill(1);
  }
  tasks_->joinAll();
}

size_t Core::liveTasks() const { return tasks_->size(); }

bool Core::waitFor(const Event& e, milliseconds d) {
  return clock_->waitUntil({&e}, clock_->now() + d) == 0;
}

void Core::sayText(std::string_view run, const std::string& text) {
  log_->Add(run, "helper", text);
  logf_(text);
}

std::string Core::lastErrorSafe() {
  std::lock_guard lock(mu_);
  return lastError_;
}

void Core::clearProxyOpLocked(std::string_view run) {
  if (!proxy_->Active()) return;
  if (Status st = proxy_->Clear(); st)
    say(run, "系统代理恢复成原来的设置");
  else
    say(run, "恢复系统代理失败：{}", st.error().message());
}

void Core::cancelTimerMuLocked() {
  if (timer_) {
    timer_->cancel->fire();
    timer_.reset();
  }
}

Result<StartResult> Core::Start(const Peer& peer, const ConfigTree& cfg, std::string_view raw,
                                const FileMap& files, const StartParams& params) {
  std::lock_guard op(opMu_);
  const std::string key = peerKey(peer);
  bool busy = false;
  std::string owner;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
    busy = (cur_ || state_ == CoreState::restarting) && !owner_.empty() && key != owner_ &&
           peer.uid != 0;
  }
  if (busy && !params.force)
    return newErr(code::kBusy,
                  fmt::format("这台电脑上另一个用户（{}）正连着；要顶掉他带 force", owner))
        .toError();
  if (params.systemProxy && !proxy_->Supported())
    return newErr(code::kUnsupported, std::string(kProxyUnsupported)).toError();

  const milliseconds wait{params.waitMs ? std::clamp<int64_t>(*params.waitMs, 0, 10000) : 1500};
  const RestartPolicy policy = params.restart.value_or(RestartPolicy{}).normalized();

  // Before anything stops: a start that cannot run leaves the run as it is.
  Result<ChildCredentials> creds = sys_->childCredentials();
  if (!creds) return newErr(code::kInternal, creds.error().message()).toError();
  creds_ = std::move(*creds);

  (void)stopOpLocked(3s, "换配置");

  if (Status st = writeWorkDirOpLocked(raw, files); !st)
    return newErr(code::kInternal, "写配置失败：" + st.error().message()).toError();
  if (auto [text, ok] = checkOpLocked(); !ok) return newErr(code::kConfigInvalid, text).toError();
  const std::string sha = sha256Hex(raw);

  ProcPtr p;
  std::string run;
  {
    std::lock_guard lock(mu_);
    runID_ = newRunID();
    run = runID_;
    owner_ = key;
    ownerUID_ = peer.uid;
    cfg_ = cfg;
    policy_ = policy;
    restarts_ = 0;
    restartAt_.clear();
    lastError_.clear();
    configSHA_ = sha;
    proxySpec_.reset();
    Result<ProcPtr> spawned = spawnMuLocked();
    if (!spawned) {
      state_ = CoreState::failed;
      lastError_ = "sing-box 起不来：" + spawned.error().message();
      return newErr(code::kStartFailed, lastError_).toError();
    }
    state_ = CoreState::running;
    p = *spawned;
  }
  say(run, "sing-box 起了（pid {}，配置 {}）", p->pid, sha.substr(0, 12));
  for (const std::string& note : startNotes(cfg.root())) sayText(run, note);

  const std::string addr = clashAddr(cfg.root());
  const std::string reason = waitWhole(cfg.root());
  if (auto e = waitUpOpLocked(run, p, reason.empty() ? addr : std::string(), wait))
    return e->toError();
  if (!reason.empty() && wait.count() > 0)
    say(run, "{}：等满 {} ms 再回（sing-box 起好以后还要一会儿才通）", reason, wait.count());
  if (params.stopWithOwner && peer.pid > 0) {
    const int64_t pid = peer.pid;
    std::shared_ptr<PeerProcess> process = peer.process;
    if (!tasks_->spawn([this, run, pid, process] { watchOwner(run, pid, process); }))
      say(run, "开不了看 App 的线程：App 退出时不会自动停");
  }
  return StartResult{run, p->pid, p->startedWall, sha};
}

Core::Stopped Core::Stop(milliseconds grace, std::string_view reason) {
  std::lock_guard op(opMu_);
  return stopOpLocked(grace, reason);
}

Core::Stopped Core::stopOpLocked(milliseconds grace, std::string_view reason) {
  ProcPtr p;
  std::string run;
  bool active = false;
  {
    std::lock_guard lock(mu_);
    cancelTimerMuLocked();
    if (cur_) cur_->byStop = true;
    p = cur_;
    run = runID_;
    active = state_ == CoreState::running || state_ == CoreState::restarting;
  }
  std::optional<ExitInfo> exit;
  if (p) {
    (void)terminate(*p->cmd, p->pid);
    const bool graceOver = !waitFor(*p->done, grace);
    if (graceOver) {
      (void)p->cmd->kill(1);
      waitFor(*p->done, timings_.killWait);
    }
    {
      std::lock_guard lock(mu_);
      exit = p->exit;
    }
    if (graceOver) say(run, "sing-box {} 毫秒内没停，强制结束（{}）", grace.count(), reason);
    if (graceOver || !exit || exit->code != 0 || !exit->signal.empty()) afterUncleanExit();
    removePidFileIf(pidFile(), p->pid);
    say(run, "sing-box 停了（{}）", reason);
  }
  {
    std::lock_guard lock(mu_);
    state_ = CoreState::idle;
    proxySpec_.reset();
  }
  if (active || p) clearProxyOpLocked(run);
  return {p != nullptr, exit};
}

StatusResult Core::Snapshot() {
  StatusResult r;
  std::lock_guard lock(mu_);
  r.logSeq = log_->Last();
  r.state = state_;
  r.runId = runID_;
  r.restarts = restarts_;
  r.lastExit = lastExit_;
  r.configSha256 = configSHA_;
  if (ownerUID_ >= 0 && !runID_.empty()) r.ownerUid = ownerUID_;
  if (cur_) {
    r.pid = cur_->pid;
    r.startedAt = cur_->startedWall;
    r.uptimeMs = duration_cast<milliseconds>(clock_->now() - cur_->started).count();
  }
  r.lastError = lastError_;
  if (proxySpec_ && proxy_->Active()) {
    r.systemProxy.active = true;
    r.systemProxy.host = proxySpec_->host;
    r.systemProxy.port = proxySpec_->port;
  }
  return r;
}

std::pair<CoreState, std::string> Core::StateAndRun() {
  std::lock_guard lock(mu_);
  return {state_, runID_};
}

// ---- Launch and output capture ----

Status Core::writeWorkDirOpLocked(std::string_view raw, const FileMap& files) {
  if (Status st = makeDirs(stateDir_); !st) return st;
  (void)restrictToOwner(stateDir_);
  if (Status st = removeAll(workDir_); !st) return st;
  if (Status st = makeDirs(workDir_); !st) return st;
  (void)restrictToOwner(workDir_);
  for (const auto& [rel, content] : files) {
    const std::string path = joinPath(workDir_, localPath(rel));
    const std::string parent = parentDir(path);
    if (!parent.empty())
      if (Status st = makeDirs(parent); !st) return st;
    if (Status st = writeFile(path, content); !st) return st;
  }
  if (Status st = writeFile(joinPath(workDir_, "config.json"), raw); !st) return st;
  // Only now: once the child's user owns a directory it can plant links
  // there, and the writes above go by path.
  return sys_->giveWorkDir(workDir_, creds_);
}

ChildCommand Core::command(std::string_view verb) const {
  ChildCommand c;
  c.path = bin_;
  c.args = {std::string(verb), "-c", joinPath(workDir_, "config.json"), "-D", workDir_,
            "--disable-color"};
  c.dir = workDir_;
  c.env = coreEnv(workDir_);
  c.creds = creds_;
  return c;
}

void Core::prepareCmd(ChildCommand& cmd) const {
  for (auto& e : sys_->platformEnv(cmd.dir)) cmd.env.push_back(std::move(e));
}

std::pair<std::string, bool> Core::checkOpLocked() {
  CheckOutcome out = sys_->runCheck(command("check"), timings_.checkLimit);
  if (out.status) return {"", true};
  std::string text(trimAsciiSpace(out.output));
  if (text.empty()) text = out.status.error().message();
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return {text, false};
}

// Needs opMu_ as well: the child runs from the work directory and its pid
// goes to the pid file.
Result<Core::ProcPtr> Core::spawnMuLocked() {
  ChildCommand cmd = command("run");
  prepareCmd(cmd);
  Result<std::unique_ptr<CoreChild>> child = sys_->launch(cmd);
  if (!child) return child.error();
  ++gen_;
  auto p = std::make_shared<Proc>();
  p->gen = gen_;
  p->run = runID_;
  p->cmd = std::shared_ptr<CoreChild>(std::move(*child));
  p->pid = p->cmd->pid();
  p->startedWall = std::chrono::system_clock::now();
  p->started = clock_->now();
  // Without its reader and waiter a child would run unwatched.
  if (!tasks_->spawn([this, p] { readOutput(p); })) {
    (void)p->cmd->kill(1);
    return Error("开不了读输出的线程");
  }
  if (!tasks_->spawn([this, p] { waitExit(p); })) {
    (void)p->cmd->kill(1);
    p->closeRead();
    return Error("开不了等退出的线程");
  }
  cur_ = p;
  writePidFile(pidFile(), p->pid);
  return p;
}

void Core::readOutput(const ProcPtr& p) {
  scanLines([&](char* b, size_t n) { return p->cmd->read(b, n); },
            [&](std::string_view line) { log_->Add(p->run, "core", line); });
  p->closeRead();
  p->outputDone->fire();
}

void Core::waitExit(const ProcPtr& p) {
  Result<ChildExit> waited = p->cmd->wait();
  if (!waitFor(*p->outputDone, timings_.drain)) {
    // A grandchild still holds the write end: stop reading.
    p->closeRead();
    p->outputDone->wait();
  }
  onExit(p, waited);
}

// ---- Exit handling and restarts ----

void Core::afterUncleanExit() { sys_->cleanNetwork(logf_); }

void Core::onExit(const ProcPtr& p, const Result<ChildExit>& waited) {
  ExitInfo e;
  e.at = std::chrono::system_clock::now();
  const Clock::time_point mono = clock_->now();
  if (waited) {
    e.code = waited->code;
    e.signal = waited->signal;
  }
  bool wasCur = false;
  {
    std::lock_guard lock(mu_);
    e.byStop = p->byStop;
    p->exit = e;
    lastExit_ = e;
    wasCur = cur_ == p;
    if (wasCur) cur_.reset();
  }
  // Before opMu_: Start and Stop wait for done while they hold it.
  p->done->fire();
  if (!wasCur || e.byStop || closing_->fired()) return;

  std::lock_guard op(opMu_);
  RestartPolicy pol;
  {
    std::lock_guard lock(mu_);
    if (gen_ != p->gen || cur_ || closing_->fired()) return;
    pol = policy_.normalized();
  }
  if (e.code != 0 || !e.signal.empty()) afterUncleanExit();
  removePidFileIf(pidFile(), p->pid);
  const int64_t uptimeMs = duration_cast<milliseconds>(mono - p->started).count();
  const std::string why = e.signal.empty() ? fmt::format("code {}", e.code) : "信号 " + e.signal;

  std::unique_lock lock(mu_);
  if (state_ != CoreState::running) return;
  const Clock::time_point now = clock_->now();
  const auto window = std::chrono::seconds(pol.windowSec);
  std::erase_if(restartAt_, [&](Clock::time_point t) { return now - t >= window; });
  const int64_t n = static_cast<int64_t>(restartAt_.size());
  if (uptimeMs < pol.minUptimeMs) {
    failMuLocked(lock, p->run, fmt::format("sing-box 起来 {} 毫秒就退出了（{}）", uptimeMs, why),
                 "，不重起");
    return;
  }
  if (*pol.enabled && n < pol.max) {
    state_ = CoreState::restarting;
    ++restarts_;
    restartAt_.push_back(now);
    const int64_t m = static_cast<int64_t>(restartAt_.size());
    const int64_t secs = int64_t{1} << std::clamp<int64_t>(m - 1, 0, 4);
    // Due from now, not from whenever the timer's thread gets to run.
    const Clock::time_point due = now + timings_.restartUnit * secs;
    auto cancel = Event::make();
    timer_ = RestartTimer{p->gen, cancel};
    const int64_t gen = p->gen;
    const bool timed = tasks_->spawn([this, cancel, gen, due] {
      if (clock_->waitUntil({cancel.get(), closing_.get()}, due) < 0) restartFired(gen);
    });
    if (!timed) {
      timer_.reset();
      failMuLocked(lock, p->run, "sing-box 重起失败：开不了等重起的线程");
      return;
    }
    lock.unlock();
    say(p->run, "sing-box 退出了（{}），{} 秒后重起（第 {} 次）", why, secs, m);
    return;
  }
  failMuLocked(lock, p->run,
               *pol.enabled ? fmt::format("sing-box 退出了（{}），{} 秒内已经重起 {} 次，不再重起",
                                          why, pol.windowSec, n)
                            : fmt::format("sing-box 退出了（{}）", why));
}

// The run ends as failed: recorded under mu_ (held by lock, released
// here), then said and the system proxy put back. Needs opMu_ as well, so
// the error is still this one when it is said.
void Core::failMuLocked(std::unique_lock<std::mutex>& lock, std::string_view run, std::string error,
                        std::string_view sayAfter) {
  state_ = CoreState::failed;
  lastError_ = std::move(error);
  proxySpec_.reset();
  lock.unlock();
  say(run, "{}{}", lastErrorSafe(), sayAfter);
  clearProxyOpLocked(run);
}

void Core::restartFired(int64_t gen) {
  std::lock_guard op(opMu_);
  std::unique_lock lock(mu_);
  if (closing_->fired() || state_ != CoreState::restarting || gen != gen_ || cur_) return;
  timer_.reset();
  const std::string run = runID_;
  Result<ProcPtr> p = spawnMuLocked();
  if (!p) {
    failMuLocked(lock, run, "sing-box 重起失败：" + p.error().message());
    return;
  }
  state_ = CoreState::running;
  const int pid = (*p)->pid;
  lock.unlock();
  say(run, "sing-box 重起了（pid {}）", pid);
}

// The exit's own handling waits for opMu_, so this decides how the run ends.
apiError Core::exitedEarlyOpLocked(std::string_view run, const ProcPtr& p) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    const int64_t c = p->exit ? p->exit->code : -1;
    text = fmt::format("sing-box 起来就退出了（code {}）", c);
    cancelTimerMuLocked();
    if (gen_ == p->gen && !cur_) {
      state_ = CoreState::failed;
      lastError_ = text;
    }
  }
  say(run, "{}", text);
  apiError e = newErr(code::kStartFailed, text);
  e.lines = log_->Tail(run, 20);
  return e;
}

// ---- Readiness and owner watch ----

std::optional<apiError> Core::waitUpOpLocked(const std::string& run, const ProcPtr& p,
                                             const std::string& addr, milliseconds wait) {
  if (wait.count() <= 0) return std::nullopt;
  const milliseconds poll = timings_.readyPoll;
  const Clock::time_point start = clock_->now();
  const Clock::time_point deadline = start + wait;
  Clock::time_point nextTick = start + poll;
  for (;;) {
    const Clock::time_point wake = addr.empty() ? deadline : std::min(nextTick, deadline);
    if (clock_->waitUntil({p->done.get()}, wake) == 0) return exitedEarlyOpLocked(run, p);
    const Clock::time_point now = clock_->now();
    if (now >= deadline && (addr.empty() || nextTick > deadline)) {
      if (!addr.empty()) say(run, "等了 {} ms，Clash API 还连不上，先回成功", wait.count());
      return std::nullopt;
    }
    if (now < nextTick) continue;
    // Ticks that fell behind are dropped, as a ticker does.
    while (nextTick <= now) nextTick += poll;
    if (!sys_->dialable(addr, poll)) continue;
    if (p->done->fired()) return exitedEarlyOpLocked(run, p);
    say(run, "sing-box 起好了（Clash API 能连上，{} ms）",
        duration_cast<milliseconds>(clock_->now() - start).count());
    return std::nullopt;
  }
}

void Core::watchOwner(const std::string& run, int64_t pid,
                      const std::shared_ptr<PeerProcess>& process) {
  const auto stillOurs = [&] {
    std::lock_guard lock(mu_);
    return runID_ == run && (state_ == CoreState::running || state_ == CoreState::restarting);
  };
  for (;;) {
    if (waitFor(*closing_, timings_.ownerPoll)) return;
    if (!stillOurs()) return;
    if (process ? process->alive() : sys_->processAlive(static_cast<int>(pid))) continue;
    std::lock_guard op(opMu_);
    if (!closing_->fired() && stillOurs()) {
      say(run, "起这次连接的 App（pid {}）没了，停掉", pid);
      (void)stopOpLocked(3s, "App 没了");
    }
    return;
  }
}

// ---- Stale-run clean-up ----

Status Core::terminate(StoppableProcess& p, int pid) {
  Status st = p.interrupt();
  if (!st)
    logf_(fmt::format("给 sing-box（pid {}）发 {} 失败：{}", pid, sys_->politeStop(),
                      st.error().message()));
  sys_->cleanNetwork(logf_);
  return st;
}

void Core::cleanupStale() {
  const std::optional<int> read = readPidFile(pidFile());
  if (!read) return;
  const int pid = *read;
  removePidFile(pidFile());
  bool earlier = false;
  // The child could write its work directory: only a plain file of a size
  // the policy takes is ours.
  if (Result<std::string> cfg = readRegularFile(joinPath(workDir_, "config.json"), kMaxConfigBytes);
      cfg)
    earlier = decodeConfigTree(*cfg).has_value();
  // One handle for the whole clean-up: the image is checked on it, and it
  // keeps the pid from being reused while the interrupt, the wait and the
  // kill act on it.
  if (std::unique_ptr<HeldProcess> old = pid > 1 ? sys_->openSingBox(pid) : nullptr) {
    logf_(fmt::format("上次的 sing-box（pid {}）还在跑，停掉", pid));
    (void)terminate(*old, pid);
    const Clock::time_point deadline = clock_->now() + timings_.staleGrace;
    while (clock_->now() < deadline && old->alive()) waitFor(*closing_, timings_.stalePoll);
    if (old->alive()) (void)old->kill(1);
  }
  if (earlier) afterUncleanExit();
}

}  // namespace kh
