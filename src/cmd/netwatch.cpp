#include "cmd/netwatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/options.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace kh {

bool isOurTun(const AdapterInfo& a) {
  return equalFold(a.name, "Kestrune") || equalFold(a.description, "sing-tun Tunnel");
}

namespace {

// IPv6 text as Go and RFC 5952 write it: lower-case groups without leading
// zeros, the first longest run of two or more zero groups as "::".
std::string ipv6Text(const uint8_t* b) {
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

std::string ipv4Text(const uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

GatewayText gatewayText(std::string_view sa) {
  if (sa.size() < 2) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(sa.data());
  const uint16_t family = static_cast<uint16_t>(p[0] | p[1] << 8);
  if (family == kAfInet && sa.size() >= 16) {
    const uint8_t* a = p + 4;  // after family and port
    if ((a[0] | a[1] | a[2] | a[3]) == 0) return {};
    return {ipv4Text(a), true};
  }
  if (family == kAfInet6 && sa.size() >= 28) {
    const uint8_t* a = p + 8;  // after family, port and flow information
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), a)) {
      if ((a[12] | a[13] | a[14] | a[15]) == 0) return {};
      return {ipv4Text(a + 12), true};
    }
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && a[i] == 0;
    if (zero) return {};
    return {ipv6Text(a), false};
  }
  return {};
}

std::string netID(std::string_view name, std::string_view gateway, uint64_t luid) {
  Sha256 h;
  h.update(fmt::format("{}|{}|{:x}", name, gateway, luid));
  const auto d = h.digest();
  std::string id;
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", d[i]);
  return id;
}

NetState chooseNet(const std::vector<AdapterInfo>& adapters) {
  struct Cand {
    const AdapterInfo* a;
    std::string gw;
    uint32_t metric;
  };
  std::optional<Cand> best;
  for (const AdapterInfo& a : adapters) {
    if (a.operStatus != kIfOperStatusUp || a.ifType == kIfTypeSoftwareLoopback || isOurTun(a))
      continue;
    std::string gw4, gw6;
    for (const std::string& sa : a.gateways) {
      GatewayText g = gatewayText(sa);
      if (g.text.empty()) continue;
      std::string& slot = g.v4 ? gw4 : gw6;
      if (slot.empty()) slot = std::move(g.text);
    }
    Cand c{&a, {}, 0};
    if (!gw4.empty())
      c.gw = std::move(gw4), c.metric = a.ipv4Metric;
    else if (!gw6.empty())
      c.gw = std::move(gw6), c.metric = a.ipv6Metric;
    else
      continue;
    if (!best || c.metric < best->metric) best = std::move(c);
  }
  if (!best) return {};
  return {true, netID(best->a->name, best->gw, best->a->luid), best->a->name, best->gw};
}

void writeNetState(json::Writer& w, const NetState& s) {
  w.beginObject().key("online").boolean(s.Online);
  if (!s.ID.empty()) w.key("id").string(s.ID);
  if (!s.Name.empty()) w.key("name").string(s.Name);
  if (!s.Gateway.empty()) w.key("gateway").string(s.Gateway);
  w.endObject();
}

namespace {

class SteadyNetClock final : public NetClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  int wait(const Event& stop, const Event* change, Clock::time_point deadline) override {
    const Duration left = std::max(deadline - Clock::now(), Duration::zero());
    if (!change) return stop.wait(left) ? 0 : -1;
    return Event::waitAny({&stop, change}, left);
  }
};

// A change queue with room for one entry: a fired event is a full slot, and
// taking the entry puts a fresh event in its place. Offering never waits
// beyond this short lock.
class ChangeSlot {
 public:
  void offer() {
    std::lock_guard lock(mu_);
    cur_->fire();
  }
  std::shared_ptr<Event> current() {
    std::lock_guard lock(mu_);
    return cur_;
  }
  void take() {
    std::lock_guard lock(mu_);
    if (cur_->fired()) cur_ = Event::make();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Event> cur_ = Event::make();
};

}  // namespace

void WatchNet(const Event& stop, const NetEmit& emit, const NetWatchEnv& env) {
  auto slot = std::make_shared<ChangeSlot>();
  // Cancelled on every way out; cancelling waits for callbacks in progress.
  std::unique_ptr<NetSubscription> sub;
  if (env.subscribe) sub = env.subscribe([slot] { slot->offer(); });

  SteadyNetClock steady;
  NetClock& clock = env.clock ? *env.clock : steady;
  auto current = [&] { return currentNet(env); };

  NetState last = current().value_or(NetState{});
  emit(last);

  auto nextTick = clock.now() + env.tick;
  for (;;) {
    const auto change = slot->current();
    const int woke = clock.wait(stop, change.get(), nextTick);
    if (woke == 0) return;
    if (woke == 1) {
      slot->take();
      // A network change comes as a burst of notifications: let it settle
      // and count whatever arrived meanwhile as the same change.
      if (clock.wait(stop, nullptr, clock.now() + env.settle) == 0) return;
      slot->take();
    } else {
      const auto now = clock.now();
      nextTick += env.tick;
      if (nextTick <= now) nextTick = now + env.tick;  // fell behind: no catching up
    }
    auto s = current();
    if (!s || *s == last) continue;
    last = std::move(*s);
    emit(last);
  }
}

Result<NetState> currentNet(const NetWatchEnv& env) {
  if (env.state) return env.state();
  auto list = env.adapters();
  if (!list) return list.error();
  return chooseNet(*list);
}

namespace {

bool printState(Streams& io, const NetState& s) {
  json::Writer w;
  writeNetState(w, s);
  return printJSON(io, w);
}

}  // namespace

Status netwatchCommand(const Args& args, Streams& io, const NetWatchEnv& env,
                       const std::function<void()>& lostOutput) {
  OptionSet opts("netwatch", [&io](std::string_view text) { io.err(text); });
  opts.addBool("once", false, "只打现在的一行");
  if (Status st = opts.parseAll(args); !st) return st;

  if (opts.getBool("once")) {
    auto s = currentNet(env);
    if (!s) return s.error();
    json::Writer w;
    writeNetState(w, *s);
    return printResult(io, w);
  }

  // Only the end of standard input matters; what the App writes is dropped.
  auto stop = Event::make();
  TaskGroup tasks;
  if (!tasks.spawn([&io, stop] {
        for (;;) {
          auto chunk = io.in(4096);
          if (!chunk || chunk->empty()) break;
        }
        stop->fire();
      }))
    return Error("开不了读标准输入的线程");

  WatchNet(
      *stop,
      [&io, &lostOutput](const NetState& s) {
        // Nobody reads the lines any more: the App is gone, and so is the job.
        if (!printState(io, s)) lostOutput();
      },
      env);
  return {};
}

}  // namespace kh
