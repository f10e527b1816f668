#include "cmd/netwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ip.h"
#include "base/json.h"

namespace kh {
namespace {

using namespace std::chrono_literals;

// A gateway's socket address as the system lays it out: family (host order,
// little-endian), port, then the IPv4 address or flow information and the
// IPv6 address.
std::string sockaddr(std::string_view ip, size_t len = 0) {
  auto a = parseIp(ip);
  EXPECT_TRUE(a) << ip;
  if (!a) return {};
  std::string s(a->v4 ? 16 : 28, '\0');
  s[0] = static_cast<char>(a->v4 ? kAfInet : kAfInet6);
  if (a->v4)
    std::copy_n(a->bytes.begin(), 4, s.begin() + 4);
  else
    std::copy_n(a->bytes.begin(), 16, s.begin() + 8);
  if (len) s.resize(len);
  return s;
}

AdapterInfo adapter(std::string name, std::vector<std::string_view> gateways, uint32_t m4 = 0,
                    uint32_t m6 = 0, uint64_t luid = 7) {
  AdapterInfo a;
  a.name = std::move(name);
  a.description = "Intel(R) Ethernet Connection";
  a.operStatus = kIfOperStatusUp;
  a.ifType = 6;
  a.luid = luid;
  a.ipv4Metric = m4;
  a.ipv6Metric = m6;
  for (auto g : gateways) a.gateways.push_back(sockaddr(g));
  return a;
}

TEST(NetChoice, PicksTheDefaultNetwork) {
  auto tunByDescription = adapter("以太网 3", {"172.19.0.1"}, 1);
  tunByDescription.description = "SING-TUN TUNNEL";
  auto down = adapter("down", {"10.9.0.1"}, 1);
  down.operStatus = 2;
  auto loopback = adapter("loopback", {"127.0.0.1"}, 1);
  loopback.ifType = kIfTypeSoftwareLoopback;
  auto zeroAndJunk = adapter("zero", {"0.0.0.0", "::"}, 1, 1);
  zeroAndJunk.gateways.push_back(std::string("\x11\x00junk-of-a-sort", 16));
  zeroAndJunk.gateways.push_back(sockaddr("10.1.1.1", 15));  // shorter than an IPv4 address

  struct Case {
    const char* what;
    std::vector<AdapterInfo> adapters;
    std::string name, gateway;  // empty: offline
  } cases[] = {
      {"nothing listed", {}, "", ""},
      {"only our TUN, by name", {adapter("kestrune", {"172.19.0.1"}, 1)}, "", ""},
      {"only our TUN, by description", {tunByDescription}, "", ""},
      {"names are compared whole",
       {adapter("Kestrune 2", {"10.0.0.1"}, 5)},
       "Kestrune 2",
       "10.0.0.1"},
      {"down and loopback never count", {down, loopback}, "", ""},
      {"lower metric wins",
       {adapter("Wi-Fi", {"192.168.1.1"}, 35), adapter("Ethernet", {"10.0.0.1"}, 25)},
       "Ethernet",
       "10.0.0.1"},
      {"equal metrics: the first listed",
       {adapter("Wi-Fi", {"192.168.1.1"}, 25), adapter("Ethernet", {"10.0.0.1"}, 25)},
       "Wi-Fi",
       "192.168.1.1"},
      {"IPv4 gateway preferred, ranked by the IPv4 metric",
       {adapter("dual", {"fe80::1", "192.168.1.1"}, 50, 5), adapter("v4", {"10.0.0.1"}, 40)},
       "v4",
       "10.0.0.1"},
      {"dual-stack alone reports IPv4",
       {adapter("dual", {"fe80::1", "192.168.1.1"}, 50, 5)},
       "dual",
       "192.168.1.1"},
      {"IPv6-only ranked by the IPv6 metric",
       {adapter("v4", {"10.0.0.1"}, 20), adapter("v6", {"fe80::1"}, 100, 10)},
       "v6",
       "fe80::1"},
      {"unspecified and unknown gateways are skipped",
       {zeroAndJunk, adapter("Ethernet", {"10.0.0.1"}, 50)},
       "Ethernet",
       "10.0.0.1"},
      {"only unspecified gateways: offline", {zeroAndJunk}, "", ""},
      {"IPv4-mapped counts as IPv4",
       {adapter("mapped", {"fe80::1", "::ffff:192.168.0.1"}, 10, 90),
        adapter("Ethernet", {"10.0.0.1"}, 50)},
       "mapped",
       "192.168.0.1"},
      {"first gateway of each family",
       {adapter("two", {"0.0.0.0", "10.0.0.1", "10.0.0.2"}, 1)},
       "two",
       "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NetState s = chooseNet(c.adapters);
    EXPECT_EQ(s.Online, !c.name.empty());
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.Gateway, c.gateway);
    EXPECT_EQ(s.ID.size(), c.name.empty() ? 0u : 16u);
  }
}

TEST(NetChoice, IdNamesAdapterGatewayAndInterface) {
  const NetState s = chooseNet({adapter("Ethernet", {"192.168.1.1"}, 25, 0, 42)});
  EXPECT_EQ(s, (NetState{true, "40f4d6068d6018d7", "Ethernet", "192.168.1.1"}));
  EXPECT_EQ(netID("Ethernet", "192.168.1.1", 42), "40f4d6068d6018d7");
  EXPECT_NE(netID("Ethernet", "192.168.1.254", 42), s.ID);
  EXPECT_NE(netID("Ethernet", "192.168.1.1", 43), s.ID);
  EXPECT_NE(netID("Wi-Fi", "192.168.1.1", 42), s.ID);
}

TEST(NetChoice, OurTunIgnoresCaseOverTheWholeText) {
  struct Case {
    std::string name, description;
    bool ours;
  } cases[] = {
      {"Kestrune", "", true},
      {"KESTRUNE", "x", true},
      {"\u212Aestrune", "", true},  // KELVIN SIGN folds to k
      {"Kestrune 2", "", false},
      {"My Kestrune", "", false},
      {"", "sing-tun Tunnel", true},
      {"以太网", "Sing-Tun tunnel", true},
      {"", "sing-tun Tunnel #2", false},
      {"Wintun", "Wintun Userspace Tunnel", false},
  };
  for (const auto& c : cases) {
    AdapterInfo a;
    a.name = c.name;
    a.description = c.description;
    EXPECT_EQ(isOurTun(a), c.ours) << c.name << " / " << c.description;
  }
}

TEST(NetChoice, GatewayText) {
  struct Case {
    std::string sa;
    std::string text;
    bool v4;
  } cases[] = {
      {sockaddr("192.168.1.1"), "192.168.1.1", true},
      {sockaddr("::ffff:10.0.0.1"), "10.0.0.1", true},
      {sockaddr("fe80:0:0:0:0:0:0:1"), "fe80::1", false},
      {sockaddr("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1", false},     // first longest run
      {sockaddr("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {sockaddr("2001:DB8:0:0:0:0:0:0"), "2001:db8::", false},
      {sockaddr("::1"), "::1", false},
      {sockaddr("0.0.0.0"), "", false},
      {sockaddr("::"), "", false},
      {sockaddr("::ffff:0.0.0.0"), "", false},
      {sockaddr("192.168.1.1", 15), "", false},
      {sockaddr("fe80::1", 27), "", false},
      {"", "", false},
      {std::string("\x17", 1), "", false},
  };
  for (const auto& c : cases) {
    const GatewayText g = gatewayText(c.sa);
    EXPECT_EQ(g.text, c.text);
    if (!c.text.empty()) {
      EXPECT_EQ(g.v4, c.v4) << c.text;
    }
  }
}

TEST(NetChoice, LineLeavesEmptyFieldsOut) {
  auto line = [](const NetState& s) {
    json::Writer w;
    writeNetState(w, s);
    return w.finish().value_or("<error>");
  };
  EXPECT_EQ(line({}), R"({"online":false})");
  EXPECT_EQ(line({true, "40f4d6068d6018d7", "以太网", "fe80::1"}),
            R"({"online":true,"id":"40f4d6068d6018d7","name":"以太网","gateway":"fe80::1"})");
}

// Time that moves only when the test moves it, and that tells the test what
// the watch is waiting for.
class FakeClock final : public NetClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  int wait(const Event& stop, const Event* change, Clock::time_point deadline) override {
    for (;;) {
      std::shared_ptr<Event> moved;
      {
        std::lock_guard lock(mu_);
        if (stop.fired()) return 0;
        if (change && change->fired()) return 1;
        if (now_ >= deadline) return -1;
        waiting_ = deadline;
        moved = moved_;
      }
      cv_.notify_all();
      Event::waitAny({&stop, change ? change : &stop, moved.get()}, 30s);
      std::lock_guard lock(mu_);
      waiting_.reset();
    }
  }

  void advance(Duration d) {
    std::shared_ptr<Event> moved;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      moved = std::exchange(moved_, Event::make());
    }
    moved->fire();
  }
  // Whether the watch comes to wait until start + at (within real seconds).
  bool waitsUntil(Duration at) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ == start_ + at; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const Clock::time_point start_ = Clock::time_point() + 1h;
  Clock::time_point now_ = start_;
  std::optional<Clock::time_point> waiting_;
  std::shared_ptr<Event> moved_ = Event::make();
};

// The system's side: the adapter list, its reads, and the notification
// callback while it is registered.
class FakeSystem {
 public:
  void set(std::vector<AdapterInfo> list, bool fail = false) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    fail_ = fail;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void notify() {
    std::lock_guard lock(mu_);
    if (onChange_) onChange_();
  }
  bool registered() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(onChange_);
  }

  NetWatchEnv env(NetClock* clock) {
    NetWatchEnv e;
    e.clock = clock;
    e.adapters = [this]() -> Result<std::vector<AdapterInfo>> {
      std::lock_guard lock(mu_);
      ++reads_;
      if (fail_) return Error("GetAdaptersAddresses：failed");
      return list_;
    };
    e.subscribe = [this](std::function<void()> onChange) -> std::unique_ptr<NetSubscription> {
      struct Sub : NetSubscription {
        FakeSystem* sys;
        ~Sub() override {
          std::lock_guard lock(sys->mu_);
          sys->onChange_ = nullptr;
        }
      };
      std::lock_guard lock(mu_);
      onChange_ = std::move(onChange);
      auto s = std::make_unique<Sub>();
      s->sys = this;
      return s;
    };
    return e;
  }

 private:
  std::mutex mu_;
  std::vector<AdapterInfo> list_;
  bool fail_ = false;
  int reads_ = 0;
  std::function<void()> onChange_;
};

// The watch on a thread of its own, its lines, and its stop.
class Watch {
 public:
  explicit Watch(NetWatchEnv env) : env_(std::move(env)) {
    thread_ = std::thread([this] {
      WatchNet(
          *stop_,
          [this](const NetState& s) {
            std::lock_guard lock(mu_);
            lines_.push_back(s);
            cv_.notify_all();
          },
          env_);
      returned_.fire();
    });
  }
  ~Watch() {
    stop();
    thread_.join();
  }
  void stop() { stop_->fire(); }
  bool returnsWithin(Duration d) { return returned_.wait(d); }
  std::vector<NetState> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool waitLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }

 private:
  NetWatchEnv env_;
  std::shared_ptr<Event> stop_ = Event::make();
  Event returned_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NetState> lines_;
  std::thread thread_;
};

const std::vector<AdapterInfo> kWifi = {adapter("Wi-Fi", {"192.168.1.1"}, 35)};
const std::vector<AdapterInfo> kCable = {adapter("Wi-Fi", {"192.168.1.1"}, 35),
                                         adapter("Ethernet", {"10.0.0.1"}, 25)};

TEST(NetWatchThread, BurstWithinOneSettlingWaitIsOneCheck) {
  FakeClock clock;
  FakeSystem sys;
  sys.set(kWifi);
  Watch w(sys.env(&clock));
  ASSERT_TRUE(clock.waitsUntil(5s));
  EXPECT_EQ(sys.reads(), 1);
  EXPECT_TRUE(sys.registered());

  sys.set(kCable);
  for (int i = 0; i < 3; ++i) sys.notify();
  ASSERT_TRUE(clock.waitsUntil(300ms));
  for (int i = 0; i < 5; ++i) sys.notify();
  clock.advance(300ms);
  // Back to waiting for the tick: the burst's late entries were taken too.
  ASSERT_TRUE(clock.waitsUntil(5s));
  EXPECT_EQ(sys.reads(), 2);
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].Name.empty());
  EXPECT_EQ(lines[1].Name, "Ethernet");

  // A burst that changes nothing costs one check and no line.
  for (int i = 0; i < 4; ++i) sys.notify();
  ASSERT_TRUE(clock.waitsUntil(600ms));
  clock.advance(300ms);
  ASSERT_TRUE(clock.waitsUntil(5s));
  EXPECT_EQ(sys.reads(), 3);
  EXPECT_EQ(w.lines().size(), 2u);
}

TEST(NetWatchThread, TicksCheckAndOnlyChangesAreEmitted) {
  FakeClock clock;
  FakeSystem sys;
  sys.set(kWifi);
  Watch w(sys.env(&clock));
  ASSERT_TRUE(clock.waitsUntil(5s));

  clock.advance(5s);  // unchanged
  ASSERT_TRUE(clock.waitsUntil(10s));
  EXPECT_EQ(sys.reads(), 2);
  EXPECT_EQ(w.lines().size(), 1u);

  sys.set({});  // cable out, Wi-Fi gone: offline
  clock.advance(5s);
  ASSERT_TRUE(clock.waitsUntil(15s));
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], NetState{});

  // A late tick is not caught up with a run of checks.
  clock.advance(12s);
  ASSERT_TRUE(clock.waitsUntil(27s));  // now 22 s: next at 27 s, not 20 s
  EXPECT_EQ(sys.reads(), 4);
}

TEST(NetWatchThread, EnumerationErrors) {
  FakeClock clock;
  FakeSystem sys;
  sys.set(kWifi, /*fail=*/true);
  Watch w(sys.env(&clock));
  ASSERT_TRUE(w.waitLines(1));
  EXPECT_EQ(w.lines()[0], NetState{});  // at start: offline, emitted

  sys.set(kWifi);
  ASSERT_TRUE(clock.waitsUntil(5s));
  clock.advance(5s);
  ASSERT_TRUE(w.waitLines(2));
  EXPECT_EQ(w.lines()[1].Name, "Wi-Fi");

  sys.set({}, /*fail=*/true);  // while watching: nothing, not offline
  ASSERT_TRUE(clock.waitsUntil(10s));
  clock.advance(5s);
  ASSERT_TRUE(clock.waitsUntil(15s));
  EXPECT_EQ(sys.reads(), 3);
  EXPECT_EQ(w.lines().size(), 2u);
}

TEST(NetWatchThread, StopEndsEveryWaitAndCancelsTheRegistration) {
  {  // waiting for a tick or a change
    FakeClock clock;
    FakeSystem sys;
    Watch w(sys.env(&clock));
    ASSERT_TRUE(clock.waitsUntil(5s));
    w.stop();
    EXPECT_TRUE(w.returnsWithin(2s));
    EXPECT_FALSE(sys.registered());
    EXPECT_EQ(sys.reads(), 1);
  }
  {  // settling after a change: no check follows
    FakeClock clock;
    FakeSystem sys;
    Watch w(sys.env(&clock));
    ASSERT_TRUE(clock.waitsUntil(5s));
    sys.notify();
    ASSERT_TRUE(clock.waitsUntil(300ms));
    w.stop();
    EXPECT_TRUE(w.returnsWithin(2s));
    EXPECT_FALSE(sys.registered());
    EXPECT_EQ(sys.reads(), 1);
  }
  {  // the real clock, at its real intervals
    FakeSystem sys;
    sys.set(kWifi);
    Watch w(sys.env(nullptr));
    ASSERT_TRUE(w.waitLines(1));
    sys.notify();
    std::this_thread::sleep_for(50ms);  // inside the 300 ms settling wait
    const auto t0 = Clock::now();
    w.stop();
    EXPECT_TRUE(w.returnsWithin(2s));
    EXPECT_LT(Clock::now() - t0, 250ms);
    EXPECT_EQ(sys.reads(), 1);
  }
}

TEST(NetWatchThread, NotificationsFromOtherThreads) {
  FakeSystem sys;
  sys.set(kWifi);
  NetWatchEnv env = sys.env(nullptr);
  env.settle = 5ms;
  env.tick = 20ms;
  Watch w(env);
  ASSERT_TRUE(w.waitLines(1));
  std::atomic<bool> done{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 3; ++i)
    notifiers.emplace_back([&] {
      while (!done) {
        sys.notify();
        std::this_thread::sleep_for(1ms);
      }
    });
  sys.set(kCable);
  EXPECT_TRUE(w.waitLines(2));
  std::this_thread::sleep_for(50ms);
  w.stop();
  EXPECT_TRUE(w.returnsWithin(2s));
  done = true;
  for (auto& t : notifiers) t.join();
  auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Name, "Ethernet");
}

}  // namespace
}  // namespace kh
