#include "service/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "service/settings.h"

namespace kh {

namespace {

std::atomic<int64_t> gReadTimeoutMs{int64_t{30} * 60 * 1000};

}  // namespace

std::chrono::milliseconds connReadTimeout() {
  return std::chrono::milliseconds(gReadTimeoutMs.load());
}

void setConnReadTimeoutForTest(std::chrono::milliseconds d) { gReadTimeoutMs = d.count(); }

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

AllowedFn settingsAccess(std::string path, LogFn log) {
  return [path = std::move(path), log = std::move(log)](const Peer& p) {
    LoadedSettings loaded = loadSettings(path);
    if (!loaded.err)
      log(fmt::format("读不了 {}：{}（只认管理员）", path, loaded.err.error().message()));
    return loaded.settings.allows(p);
  };
}

// Shared with the connection threads, which may finish after the Server
// object has begun to go away.
struct Server::State {
  ServerOptions opts;
  std::shared_ptr<Event> closing = Event::make();

  // Guards live: the streams being served, so the destructor can end
  // them; a thread leaves it before freeing its stream.
  mutable std::mutex mu;
  std::vector<Stream*> live;

  void leave(Stream* s) {
    std::lock_guard lock(mu);
    live.erase(std::find(live.begin(), live.end(), s));
  }
  void log(std::string_view line) const {
    if (opts.log)
      opts.log(line);
    else
      logLine(line);
  }
};

Server::Server(ServerOptions opts) : st_(std::make_shared<State>()) { st_->opts = std::move(opts); }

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
    for (Stream* s : st_->live) (void)s->close();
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

void Server::serveConnection(State& st, Stream& conn) {
  // Called at the connection's first request, after its first bytes were
  // read: the pipe lets the server read the client's token only then.
  Identify identify = [&st, &conn] {
    PeerOutcome who =
        st.opts.peerOf ? st.opts.peerOf(conn) : PeerOutcome{Peer{}, Error("没有识别函数")};
    Access access{who.peer, false};
    if (!who.err)
      st.log("认不出连进来的是谁：" + who.err.error().message());
    else
      access.allowed = st.opts.allowed && st.opts.allowed(who.peer);
    if (!access.allowed)
      st.log(fmt::format("拒绝 {}（pid {}）", peerKey(access.peer), access.peer.pid));
    return access;
  };
  serveLines(conn, identify, st.opts.methods, connReadTimeout());
  (void)conn.close();
}

void Server::handle(Stream& conn) { serveConnection(*st_, conn); }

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
    {
      std::lock_guard lock(st_->mu);
      full = st_->live.size() >= kMaxConns;
      if (!full) st_->live.push_back(raw);
    }
    if (full) {
      conn.reset();  // closed unanswered
      continue;
    }
    // Shared because a task must be copyable; this loop's reference goes at
    // the end of the iteration, the task's when its thread ends.
    std::shared_ptr<Stream> owned(std::move(conn));
    const bool started = conns_.spawn([st = st_, owned] {
      serveConnection(*st, *owned);
      // Out of live before it is freed: the destructor never closes a
      // freed stream.
      st->leave(owned.get());
    });
    // A connection that got no thread is closed unanswered.
    if (!started) st_->leave(raw);
  }
}

}  // namespace kh
