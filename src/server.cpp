#include "server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "main.h"
#include "settings.h"

namespace kh {

namespace {

std::atomic<int64_t> gReadTimeoutMs{30 * 60 * 1000};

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

  // Guards live and tasks. live holds the streams being served so the
  // destructor can end them; a thread leaves it before freeing its stream.
  mutable std::mutex mu;
  std::condition_variable done;
  std::vector<Stream*> live;
  size_t tasks = 0;

  void leave(Stream* s) {
    std::lock_guard lock(mu);
    live.erase(std::find(live.begin(), live.end(), s));
  }
  void taskDone() {
    std::lock_guard lock(mu);
    --tasks;
    done.notify_all();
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
  close();
  std::unique_lock lock(st_->mu);
  for (Stream* s : st_->live) (void)s->close();
  st_->done.wait(lock, [&] { return st_->tasks == 0; });
}

void Server::close() { st_->closing->fire(); }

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
      if (!full) {
        st_->live.push_back(raw);
        ++st_->tasks;
      }
    }
    if (full) {
      conn.reset();  // closed unanswered
      continue;
    }
    try {
      std::thread([st = st_, conn = std::move(conn)]() mutable {
        serveConnection(*st, *conn);
        // Out of live before it is freed, freed before the count drops: the
        // destructor returns with every stream gone.
        st->leave(conn.get());
        conn.reset();
        st->taskDone();
      }).detach();
    } catch (const std::system_error&) {
      // The stream went with the thread's function.
      st_->leave(raw);
      st_->taskDone();
    }
  }
}

}  // namespace kh
