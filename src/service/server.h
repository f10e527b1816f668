// The pipe server: accepts connections, serves each on a thread of its own
// (at most kMaxConns at once), and decides once per connection whether its
// caller may use the service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/stream.h"
#include "base/sync.h"
#include "wire/peer.h"
#include "wire/protocol.h"

namespace kh {

inline constexpr size_t kMaxConns = 64;

// Who a connection's caller is. On error the peer holds what was learned,
// with UID -1.
struct PeerOutcome {
  Peer peer;
  Status status;
};
using PeerOfFn = std::function<PeerOutcome(Stream&)>;
using AllowedFn = std::function<bool(const Peer&)>;
using LogFn = std::function<void(std::string_view line)>;

// The Peer of an identified caller: UID 0 for an administrator-class one,
// else the RID of an account SID, else -1.
Peer makePeer(int64_t pid, std::string sid, bool admin);

// The access decision of the run command: the settings file is read afresh
// for each connection; when it cannot be read, that is logged with the path
// and only administrators are allowed.
AllowedFn settingsAccess(std::string path, LogFn log);

// How long a connection may take to complete a line.
inline constexpr std::chrono::milliseconds kConnReadTimeout = std::chrono::minutes(30);

struct ServerOptions {
  Methods methods;
  PeerOfFn peerOf;
  AllowedFn allowed;
  LogFn log;  // unset: logLine
  std::chrono::milliseconds readTimeout = kConnReadTimeout;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Stops, ends the connections still open and waits for their threads.
  // A serve called by the caller must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener is closed or close has been called (and the
  // listener then fails an accept). A connection beyond kMaxConns is closed
  // unanswered. Never fails.
  Status serve(Listener& listener);
  // Fires the closing signal; harmless twice.
  void close();
  // Closes, ends the connections still open and waits for their threads, so
  // that no request is served after it returns (a request in progress is
  // finished first). serve must have returned. Harmless twice.
  void shutdown();

  // Serves listener on a thread of the server's own until stop; the
  // listener must outlive the server or the stop. Fails when a serving
  // thread already runs or cannot be started.
  Status start(Listener& listener);
  // Closes the server and the listener given to start and waits for the
  // serving thread. Harmless without start and twice.
  void stop();
  // Fired once the serving thread's serve has returned.
  const std::shared_ptr<Event>& served() const { return served_; }
  // Serves one connection to its end on the calling thread, then closes it.
  void handle(Stream& conn);
  // Connections being served now.
  size_t active() const;

 private:
  struct State;
  static void serveConnection(State& st, Stream& conn);
  std::shared_ptr<State> st_;
  TaskGroup conns_;  // one thread per connection, joined, never detached
  std::mutex startMu_;
  Listener* listening_ = nullptr;  // given to start, until stop
  std::thread serving_;
  const std::shared_ptr<Event> served_ = Event::make();
};

std::unique_ptr<Server> NewServer(ServerOptions opts);

}  // namespace kh
