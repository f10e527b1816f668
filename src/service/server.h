// The pipe server: accepts connections, serves each on a thread of its own
// (at most kMaxConns at once, kMaxConnsPerCaller of them for one caller that
// is not an administrator), and decides once per connection, when it is
// accepted, whether its caller may use the service.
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
#include "service/settings.h"
#include "wire/peer.h"
#include "wire/protocol.h"

namespace kh {

inline constexpr size_t kMaxConns = 64;
// A quarter of the slots: one user's programs cannot hold them all.
inline constexpr size_t kMaxConnsPerCaller = kMaxConns / 4;
// What the lines being read on all connections may hold together: four
// lines of the longest kind.
inline constexpr size_t kLineBudget = 4 * kMaxLine;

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
// and only administrators are allowed. groupId resolves the group names it
// lists (systemGroupId).
AllowedFn settingsAccess(std::string path, LogFn log, GroupIdFn groupId);

// How long a connection may take to complete a line.
inline constexpr std::chrono::milliseconds kConnReadTimeout = std::chrono::minutes(30);
// How long a caller that is not allowed may take to send its one line.
inline constexpr std::chrono::milliseconds kRefusedLineTimeout = std::chrono::seconds(5);
// How often at most a kind of connection closed unanswered is logged.
inline constexpr std::chrono::milliseconds kTurnAwayLogEvery = std::chrono::minutes(1);

struct ServerOptions {
  Methods methods;
  // Who the caller is when its connection is accepted, before anything is
  // read; this decides whether it is allowed and what it may hold. Unset:
  // nobody is known, and only refusals are served.
  PeerOfFn callerOf;
  // Who the caller is at its first request, once the transport can tell
  // from what was sent. A caller other than the one at accept is decided
  // again, so both must be allowed.
  PeerOfFn peerOf;
  AllowedFn allowed;
  LogFn log;  // unset: logLine
  std::chrono::milliseconds readTimeout = kConnReadTimeout;
  std::chrono::milliseconds refusedTimeout = kRefusedLineTimeout;
  size_t lineBudget = kLineBudget;
  std::function<StreamClock::time_point()> clock;  // unset: StreamClock::now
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
  // listener then fails an accept). A connection beyond kMaxConns, or beyond
  // kMaxConnsPerCaller of one caller that is no administrator, is closed
  // unanswered; each of the two is logged at most once per
  // kTurnAwayLogEvery, with the count since the last line. Never fails.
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
  // Serves one connection to its end on the calling thread, then closes it
  // (no slot is taken).
  void handle(Stream& conn);
  // Connections being served now.
  size_t active() const;
  // Bytes that the lines being read now hold of the budget.
  size_t lineBytes() const;

 private:
  struct State;
  // counted: conn is in the live list and its caller counts against the
  // per-caller limit.
  static void serveConnection(State& st, Stream& conn, bool counted);
  std::shared_ptr<State> st_;
  TaskGroup conns_;  // one thread per connection, joined, never detached
  std::mutex startMu_;
  Listener* listening_ = nullptr;  // given to start, until stop
  std::thread serving_;
  const std::shared_ptr<Event> served_ = Event::make();
};

std::unique_ptr<Server> NewServer(ServerOptions opts);

}  // namespace kh
