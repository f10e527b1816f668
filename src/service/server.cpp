#include "service/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "service/settings.h"

namespace kh {

Peer makePeer(int64_t pid, std::string sid, bool admin) {
  Peer p;
  p.pid = pid;
  p.sid = std::move(sid);
  if (admin)
    p.uid = 0;
  else if (auto rid = sidRID(p.sid))
    p.uid = *rid;
  else
    p.uid = -1;
  return p;
}

AllowedFn settingsAccess(std::string path, LogFn log, GroupIdFn groupId) {
  return
      [path = std::move(path), log = std::move(log), groupId = std::move(groupId)](const Peer& p) {
        LoadedSettings loaded = loadSettings(path);
        if (!loaded.status)
          log(fmt::format("读不了 {}：{}（只认管理员）", path, loaded.status.error().message()));
        return loaded.settings.allows(p, groupId);
      };
}

namespace {

// Connections of one kind closed unanswered, since the last log line.
struct TurnAways {
  std::optional<StreamClock::time_point> logged;
  size_t pending = 0;

  // The count to log now: none within kTurnAwayLogEvery of the last line.
  size_t due(StreamClock::time_point now) {
    if (!pending || (logged && now - *logged < kTurnAwayLogEvery)) return 0;
    logged = now;
    return std::exchange(pending, 0);
  }
};

// Groups count: they may decide whether the caller is allowed.
bool samePeer(const Peer& a, const Peer& b) {
  return a.uid == b.uid && a.pid == b.pid && a.sid == b.sid && a.gid == b.gid &&
         a.groups == b.groups;
}

}  // namespace

// Shared with the connection threads, which may finish after the Server
// object has begun to go away.
struct Server::State {
  explicit State(ServerOptions o) : opts(std::move(o)), budget(opts.lineBudget) {}

  ServerOptions opts;
  std::shared_ptr<Event> closing = Event::make();
  LineBudget budget;

  struct Live {
    Stream* stream;
    // The caller's key once it counts against the per-caller limit.
    std::string caller;
  };
  // Guards live: the streams being served, so the destructor can end
  // them; a thread leaves it before freeing its stream. Guards the turn-away
  // counts too.
  mutable std::mutex mu;
  std::vector<Live> live;
  TurnAways full;
  std::map<std::string, TurnAways> overLimit;  // by caller

  StreamClock::time_point now() const { return opts.clock ? opts.clock() : StreamClock::now(); }

  // The turn-away lines due now, and the callers with nothing left to say
  // forgotten.
  std::vector<std::string> dueLinesMuLocked() {
    const auto t = now();
    std::vector<std::string> lines;
    if (size_t n = full.due(t))
      lines.push_back(fmt::format("{} 个连接都占满了，再连进来的关掉了 {} 个", kMaxConns, n));
    for (auto it = overLimit.begin(); it != overLimit.end();) {
      if (size_t n = it->second.due(t))
        lines.push_back(fmt::format("{} 已经开着 {} 个连接，再连进来的关掉了 {} 个", it->first,
                                    kMaxConnsPerCaller, n));
      if (!it->second.pending && t - *it->second.logged >= kTurnAwayLogEvery)
        it = overLimit.erase(it);
      else
        ++it;
    }
    return lines;
  }
  void logAll(const std::vector<std::string>& lines) const {
    for (const auto& l : lines) log(l);
  }

  void leave(Stream* s) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu);
      live.erase(
          std::find_if(live.begin(), live.end(), [s](const Live& l) { return l.stream == s; }));
      lines = dueLinesMuLocked();
    }
    logAll(lines);
  }
  void log(std::string_view line) const {
    if (opts.log)
      opts.log(line);
    else
      logLine(line);
  }
};

Server::Server(ServerOptions opts) : st_(std::make_shared<State>(std::move(opts))) {}

std::unique_ptr<Server> NewServer(ServerOptions opts) {
  return std::make_unique<Server>(std::move(opts));
}

Server::~Server() {
  stop();
  shutdown();
}

void Server::shutdown() {
  close();
  {
    std::lock_guard lock(st_->mu);
    for (const State::Live& l : st_->live) (void)l.stream->close();
  }
  conns_.joinAll();
}

void Server::close() { st_->closing->fire(); }

Status Server::start(Listener& listener) {
  std::lock_guard lock(startMu_);
  if (serving_.joinable()) return Error("已经在服务了");
  try {
    serving_ = std::thread([this, &listener] {
      (void)serve(listener);
      served_->fire();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("开不了服务线程：") + e.what());
  }
  listening_ = &listener;
  return {};
}

void Server::stop() {
  std::lock_guard lock(startMu_);
  if (!serving_.joinable()) return;
  close();
  (void)listening_->close();
  serving_.join();
  listening_ = nullptr;
}

size_t Server::active() const {
  std::lock_guard lock(st_->mu);
  return st_->live.size();
}

size_t Server::lineBytes() const { return st_->budget.used(); }

void Server::serveConnection(State& st, Stream& conn, bool counted) {
  // The client's process is known as soon as the pipe is connected: the
  // decision is made before anything is read.
  const PeerOutcome caller =
      st.opts.callerOf ? st.opts.callerOf(conn) : PeerOutcome{Peer{}, Error("没有识别函数")};
  bool allowed = false;
  if (!caller.status)
    st.log("认不出连进来的是谁：" + caller.status.error().message());
  else
    allowed = st.opts.allowed && st.opts.allowed(caller.peer);

  if (counted && !(caller.status && caller.peer.uid == 0)) {
    const std::string key = peerKey(caller.peer);
    bool over;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(st.mu);
      const auto held = std::count_if(st.live.begin(), st.live.end(),
                                      [&](const State::Live& l) { return l.caller == key; });
      over = static_cast<size_t>(held) >= kMaxConnsPerCaller;
      if (over) {
        ++st.overLimit[key].pending;
        lines = st.dueLinesMuLocked();
      } else {
        std::find_if(st.live.begin(), st.live.end(), [&](const State::Live& l) {
          return l.stream == &conn;
        })->caller = key;
      }
    }
    st.logAll(lines);
    if (over) {
      (void)conn.close();  // unanswered, as when every slot is taken
      return;
    }
  }

  if (!allowed) {
    // One line, whatever it is, within a short time; the budget bounds it.
    LineRules rules{st.opts.refusedTimeout, &st.budget, caller.peer};
    serveLines(conn, nullptr, st.opts.methods, rules);
    st.log(fmt::format("拒绝 {}（pid {}）", peerKey(caller.peer), caller.peer.pid));
    (void)conn.close();
    return;
  }

  // Called at the connection's first request, after its first bytes were
  // read: the pipe lets the server read the client's token only then.
  Identify identify = [&st, &conn, &caller] {
    PeerOutcome who =
        st.opts.peerOf ? st.opts.peerOf(conn) : PeerOutcome{Peer{}, Error("没有识别函数")};
    Access access{who.peer, false};
    if (!who.status)
      st.log("认不出连进来的是谁：" + who.status.error().message());
    else if (samePeer(who.peer, caller.peer))
      access.allowed = true;
    else
      access.allowed = st.opts.allowed && st.opts.allowed(who.peer);
    if (!access.allowed)
      st.log(fmt::format("拒绝 {}（pid {}）", peerKey(access.peer), access.peer.pid));
    return access;
  };
  serveLines(conn, identify, st.opts.methods,
             LineRules{st.opts.readTimeout, &st.budget, std::nullopt});
  (void)conn.close();
}

void Server::handle(Stream& conn) { serveConnection(*st_, conn, false); }

Status Server::serve(Listener& listener) {
  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      const Error& e = accepted.error();
      if (st_->closing->fired()) return {};
      if (e.is(ErrorKind::Timeout)) continue;
      if (e.is(ErrorKind::Closed)) return {};
      st_->log("accept：" + e.message());
      st_->closing->wait(std::chrono::milliseconds(100));
      continue;
    }
    std::unique_ptr<Stream> conn = std::move(*accepted);
    Stream* raw = conn.get();
    bool full;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(st_->mu);
      full = st_->live.size() >= kMaxConns;
      if (full) {
        ++st_->full.pending;
        lines = st_->dueLinesMuLocked();
      } else {
        st_->live.push_back({raw, {}});
      }
    }
    st_->logAll(lines);
    if (full) {
      conn.reset();  // closed unanswered
      continue;
    }
    // Shared because a task must be copyable; this loop's reference goes at
    // the end of the iteration, the task's when its thread ends.
    std::shared_ptr<Stream> owned(std::move(conn));
    const bool started = conns_.spawn([st = st_, owned] {
      serveConnection(*st, *owned, true);
      // Out of live before it is freed: the destructor never closes a
      // freed stream.
      st->leave(owned.get());
    });
    // A connection that got no thread is closed unanswered.
    if (!started) st_->leave(raw);
  }
}

}  // namespace kh
