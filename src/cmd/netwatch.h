// The machine's default network, not counting the App's own TUN adapter:
// which adapter carries it, a stable id for it, and a watch that reports each
// change once. The system's adapter list (or, on Linux, the default network
// read from its routes) and change notifications come in as function values
// (each platform's half supplies the real ones).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/adapter_info.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/cli.h"

namespace kh {

struct NetState {
  bool Online = false;
  std::string ID;  // 16 lower-case hex digits, or empty
  std::string Name;
  std::string Gateway;

  bool operator==(const NetState&) const = default;
};

// The App's TUN adapter: friendly name "Kestrune" or description
// "sing-tun Tunnel", in any letter case.
bool isOurTun(const AdapterInfo& a);

// A gateway's socket address as text: dotted IPv4 (also for ::ffff:a.b.c.d)
// or IPv6 text. Empty for anything else and for an unspecified address.
struct GatewayText {
  std::string text;
  bool v4 = false;
};
GatewayText gatewayText(std::string_view sockaddr);

// 16 hex digits of SHA-256("name|gateway|luid-hex").
std::string netID(std::string_view name, std::string_view gateway, uint64_t luid);

// The default network among adapters listed in the system's order: up, not
// loopback, not our TUN, with a gateway (IPv4 preferred, ranked by the
// matching interface metric; the first listed wins a tie). Offline when none.
NetState chooseNet(const std::vector<AdapterInfo>& adapters);

namespace json {
class Writer;
}
// One state as its JSON object: online, then id, name and gateway when not
// empty.
void writeNetState(json::Writer& w, const NetState& s);

// Time and waiting for the watch. wait returns 0 when stop fired, 1 when
// change (if given) fired, -1 at the deadline; stop wins over change.
class NetClock {
 public:
  virtual ~NetClock() = default;
  virtual Clock::time_point now() = 0;
  virtual int wait(const Event& stop, const Event* change, Clock::time_point deadline) = 0;
};

// What the watch needs of the outside world.
struct NetWatchEnv {
  // The adapter list, or the error of reading it.
  std::function<Result<std::vector<AdapterInfo>>()> adapters;
  // The default network as the platform decides it from its own tables
  // (Linux: the routes); when set, adapters is not asked.
  std::function<Result<NetState>()> state;
  // Registers onChange for route and interface changes; it may be called on
  // any thread until the returned registration is destroyed. Null: no
  // notifications, the ticker alone.
  std::function<std::unique_ptr<NetSubscription>(std::function<void()> onChange)> subscribe;
  NetClock* clock = nullptr;  // null: the steady clock

  Duration tick = std::chrono::seconds(5);
  Duration settle = std::chrono::milliseconds(300);
};

using NetEmit = std::function<void(const NetState&)>;

// The platform's adapter list and change notifications, the clock and
// timings left at their defaults.
NetWatchEnv systemNetEnv();

// The default network now, from env's adapter list.
Result<NetState> currentNet(const NetWatchEnv& env);

// Emits the current state at once (offline when the adapters cannot be
// read), then each state that differs from the last one emitted, checked
// after a change notification has settled and at every tick, until stop
// fires. Every emit runs on the calling thread.
void WatchNet(const Event& stop, const NetEmit& emit, const NetWatchEnv& env);

// The netwatch command over env. --once: the state now as one line, or the
// error of reading it. Otherwise WatchNet until standard input ends (what
// arrives there is dropped). A line that cannot be written means nobody
// reads any more: lostOutput is called then and must end the process with
// status 0 (the reader may be blocked on standard input for good).
Status netwatchCommand(const Args& args, Streams& io, const NetWatchEnv& env,
                       const std::function<void()>& lostOutput);

}  // namespace kh
