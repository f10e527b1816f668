// service-bench: the Linux service's figures, measured side by side in one
// run with build/linux/kestrune-helper (KH_EXE, else beside this program's
// folder) and the stand-in sing-box beside this program. Run as root.
// Prints them; asserts nothing.
//
//   status round trips  `status` requests per second on one connection to a
//                       running `run`, divided by the rate of a bare
//                       Unix-socket server (this program again): read into
//                       64 KiB, one write of a fixed reply as long as the
//                       service's `status` reply per line. The same bare
//                       client for both, in alternating rounds.
//   idle memory         Private_Clean + Private_Dirty of smaps_rollup
//   size                the executable's size
//   logs wake-up        a line the stand-in writes (its CLOCK_MONOTONIC) to
//                       the reply of a client waiting in `logs`
//   start overhead      `start` to its answer, against the stand-in alone:
//                       its check run plus its launch to an open Clash API,
//                       as the same user, in interleaved rounds
//
// The last two need sing-box's user kestrune-core: made for the run when it
// is missing and removed at the end, or the figures are skipped.
//
//   service-bench [ROUND_TRIPS]
//   service-bench bare SOCKET REPLY_BYTES   (the bare server)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/core.h"
#include "linsys/fd.h"
#include "linsys/process.h"
#include "linsys/tcp.h"
#include "linsys/users.h"
// Shared with the tests.
#include "eventually.h"
#include "linux_run.h"
#include "own_network.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using kh::linsys::Fd;

constexpr int kRounds = 15;
constexpr int kTickMs = 20;
constexpr size_t kTicks = 300;
constexpr const char* kCoreUser = "kestrune-core";
// What the service gives sing-box: its TUN and low ports.
constexpr int kCapNetBindService = 10;
constexpr int kCapNetAdmin = 12;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

std::string selfPath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
}

std::string helperPath(const std::string& self) {
  if (const char* p = std::getenv("KH_EXE")) return p;
  const std::string tools = self.substr(0, self.rfind('/'));
  return tools.substr(0, tools.rfind('/')) + "/kestrune-helper";
}

sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The transport's limit: nothing but the two calls per line.
int bare(const std::string& path, size_t replyBytes) {
  const std::string reply = std::string(replyBytes - 1, 'x') + "\n";
  Fd ls(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un a = unixAddr(path);
  if (!ls || ::bind(ls.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(ls.get(), 8) != 0)
    return 3;
  std::vector<char> buf(65536);
  for (;;) {
    Fd c(::accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    for (;;) {
      const ssize_t n = ::read(c.get(), buf.data(), buf.size());
      if (n <= 0) break;
      bool ok = true;
      for (ssize_t i = 0; i < n && ok; ++i)
        if (buf[static_cast<size_t>(i)] == '\n') ok = writeAll(c.get(), reply.data(), reply.size());
      if (!ok) break;
    }
  }
}

// A client as bare as the baseline server, the same for both servers.
struct BareClient {
  Fd fd;
  std::vector<char> buf = std::vector<char>(65536);
  std::string reply;  // the last reply line, when asked to keep it

  static std::unique_ptr<BareClient> dial(const std::string& path) {
    auto c = std::make_unique<BareClient>();
    const sockaddr_un a = unixAddr(path);
    const bool ok = khtest::eventually(
        [&] {
          c->fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          return ::connect(c->fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        },
        30s, 20ms);
    return ok ? std::move(c) : nullptr;
  }
  // One request, one reply line; the reply's length, 0 on failure.
  size_t call(const std::string& request, bool keep = false) {
    if (!writeAll(fd.get(), request.data(), request.size())) return 0;
    size_t total = 0;
    if (keep) reply.clear();
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) return 0;
      total += static_cast<size_t>(n);
      if (keep) reply.append(buf.data(), static_cast<size_t>(n));
      if (buf[static_cast<size_t>(n) - 1] == '\n') return total;
    }
  }
};

double roundTrips(BareClient& c, const std::string& request, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (c.call(request) == 0) return -1;
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A program of ours in the background, killed and reaped on every way out.
class Background {
 public:
  Background(std::vector<std::string> argv, const std::string& errFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() { end(SIGKILL); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The signal, then the reap.
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

double privateMiB(pid_t pid) {
  const std::string s = kh::readFile("/proc/" + std::to_string(pid) + "/smaps_rollup").value_or("");
  double kib = 0;
  bool seen = false;
  for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
    const size_t at = s.find(key);
    if (at == std::string::npos) continue;
    kib += std::atof(s.c_str() + at + std::strlen(key));
    seen = true;
  }
  return seen ? kib / 1024.0 : -1;
}

std::string clashConfig(int port, const std::string& fake) {
  return R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
         std::to_string(port) + R"("}},"fake":)" + fake + "}";
}

// sing-box's user for the run: the machine's, or one made now and removed
// on every way out.
class CoreUser {
 public:
  CoreUser() {
    auto user = kh::linsys::LookupUser(kCoreUser);
    if (user && *user) {
      ok_ = true;
      return;
    }
    const auto r =
        khtest::runProgram({"/usr/sbin/useradd", "-r", "-M", "-s", "/usr/sbin/nologin", kCoreUser},
                           {}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    created_ = ok_ = r.status == 0;
    if (created_)
      std::printf("made the user %s for this run; it is removed at the end\n", kCoreUser);
    else
      why_ = "useradd " + std::string(kCoreUser) + " failed: " + r.err;
  }
  ~CoreUser() {
    if (!created_) return;
    const auto r = khtest::runProgram({"/usr/sbin/userdel", kCoreUser}, {},
                                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    if (r.status == 0)
      std::printf("removed the user %s\n", kCoreUser);
    else
      std::printf("userdel %s failed: %s", kCoreUser, r.err.c_str());
  }
  CoreUser(const CoreUser&) = delete;
  CoreUser& operator=(const CoreUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool ok_ = false, created_ = false;
  std::string why_;
};

// A stand-in run launched as sing-box's user, ended and reaped with the
// object; its output drained meanwhile.
class BareRun {
 public:
  explicit BareRun(kh::linsys::Child c)
      : c_(std::move(c)), drain_([this] {
          char buf[65536];
          for (;;) {
            auto n = c_.output->read(buf, sizeof buf);
            if (!n || *n == 0) return;
          }
        }) {}
  ~BareRun() {
    (void)c_.process.SignalGroup(SIGTERM);
    if (!c_.process.WaitFor(5s).value_or(std::nullopt)) {
      (void)c_.process.Kill();
      (void)c_.process.Wait();
    }
    c_.output->close();
    drain_.join();
  }
  BareRun(const BareRun&) = delete;
  BareRun& operator=(const BareRun&) = delete;

 private:
  kh::linsys::Child c_;
  std::thread drain_;
};

kh::ChildCommand standIn(const std::string& bin, const std::string& verb, const std::string& dir,
                         const kh::ChildCredentials& creds) {
  kh::ChildCommand c;
  c.path = bin;
  c.args = {verb, "-c", dir + "/config.json", "-D", dir, "--disable-color"};
  c.dir = dir;
  c.env = kh::coreEnv(dir);
  c.creds = creds;
  return c;
}

// The stand-in's configuration, readable by its user.
void writeConfig(const std::string& dir, const std::string& text, const kh::ChildCredentials& c) {
  const std::string path = dir + "/config.json";
  (void)kh::writeFile(path, text);
  (void)::chown(path.c_str(), *c.uid, *c.gid);
}

kh::linsys::Command linuxCommand(const kh::ChildCommand& c) {
  kh::linsys::Command out;
  out.path = c.path;
  out.args = c.args;
  out.env = c.env;
  out.dir = c.dir;
  out.creds = {c.creds.uid, c.creds.gid, c.creds.groups, c.creds.ambientCaps};
  return out;
}

struct StartTimes {
  double start, check, launch, diff;  // medians, ms
};

// start through the service against the stand-in's own check run and its
// launch to an open Clash API, as the same user, in a rotating order.
std::optional<StartTimes> startOverhead(BareClient& svc, const std::string& bin,
                                        const std::string& bareDir, const std::string& fake,
                                        int rounds) {
  // The service's own credentials for sing-box, taken here by hand: the
  // Core's system would make this program a subreaper that ends its
  // other children (the service) after each check.
  auto user = kh::linsys::LookupUser(kCoreUser);
  if (!user || !*user) {
    std::printf("no user %s\n", kCoreUser);
    return std::nullopt;
  }
  kh::ChildCredentials creds;
  creds.uid = (*user)->uid;
  creds.gid = (*user)->gid;
  creds.ambientCaps = (uint64_t{1} << kCapNetAdmin) | (uint64_t{1} << kCapNetBindService);
  if (!kh::makeDirs(bareDir) || ::chown(bareDir.c_str(), *creds.uid, *creds.gid) != 0) {
    std::printf("cannot make %s\n", bareDir.c_str());
    return std::nullopt;
  }
  std::vector<double> startMs, checkMs, launchMs, diffs;
  for (int i = 0; i < rounds; ++i) {
    double st = 0, c = 0, b = 0;
    for (int k = 0; k < 3; ++k) {
      const int port = khtest::freePort();
      switch ((i + k) % 3) {
        case 0: {
          writeConfig(bareDir, clashConfig(port, fake), creds);
          const kh::linsys::Command lc = linuxCommand(standIn(bin, "run", bareDir, creds));
          const auto t0 = Clock::now();
          auto child = kh::linsys::Launch(lc);
          if (!child) {
            std::printf("launch failed: %s\n", child.error().message().c_str());
            return std::nullopt;
          }
          BareRun run(std::move(*child));
          bool open = false;
          while (!(open = static_cast<bool>(
                       kh::linsys::DialTcp("127.0.0.1", static_cast<uint16_t>(port), 50ms))) &&
                 Clock::now() - t0 < 10s) {
          }
          b = Ms(Clock::now() - t0).count();
          if (!open) {
            std::printf("the stand-in's Clash API did not open\n");
            return std::nullopt;
          }
          break;
        }
        case 1: {
          writeConfig(bareDir, clashConfig(port, fake), creds);
          const auto t0 = Clock::now();
          auto out =
              kh::linsys::RunCollect(linuxCommand(standIn(bin, "check", bareDir, creds)), 20s);
          c = Ms(Clock::now() - t0).count();
          if (!out || !out->status()) {
            std::printf("check failed: %s\n", out ? out->output.c_str() : "");
            return std::nullopt;
          }
          break;
        }
        default: {
          const std::string req = R"({"id":5,"method":"start","params":{"config":)" +
                                  clashConfig(port, fake) + R"(,"wait_ms":10000}})" + "\n";
          const auto t0 = Clock::now();
          const size_t got = svc.call(req, true);
          st = Ms(Clock::now() - t0).count();
          if (got == 0 || svc.reply.find("\"ok\":true") == std::string::npos) {
            std::printf("start failed: %s", svc.reply.c_str());
            return std::nullopt;
          }
          svc.call(R"({"id":6,"method":"stop","params":{"grace_ms":5000}})"
                   "\n");
        }
      }
    }
    startMs.push_back(st);
    checkMs.push_back(c);
    launchMs.push_back(b);
    diffs.push_back(st - c - b);
  }
  return StartTimes{median(startMs), median(checkMs), median(launchMs), median(diffs)};
}

int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wake-ups of a `logs` long poll by the stand-in's tick lines, in ms.
std::vector<double> logsWake(BareClient& c) {
  std::vector<double> ms;
  const std::string cfg = clashConfig(
      khtest::freePort(), R"({"tick_ms":)" + std::to_string(kTickMs) + R"(,"max_life_ms":120000})");
  c.call(R"({"id":2,"method":"start","params":{"config":)" + cfg + R"(,"wait_ms":10000}})" + "\n",
         true);
  if (c.reply.find("\"ok\":true") == std::string::npos) {
    std::printf("start failed: %s", c.reply.c_str());
    return ms;
  }
  int64_t after = 0;
  for (size_t polls = 0; ms.size() < kTicks && polls < 4 * kTicks; ++polls) {
    if (!c.call(R"({"id":3,"method":"logs","params":{"after":)" + std::to_string(after) +
                    R"(,"wait_ms":5000}})" + "\n",
                true))
      break;
    const int64_t now = monotonicNs();
    auto v = kh::json::parse(c.reply);
    const kh::json::Value* res = v ? v->find("result") : nullptr;
    if (!res) break;
    const bool first = after == 0;  // the backlog, not a wake-up
    if (const kh::json::Value* next = res->find("next")) after = std::stoll(next->numberText());
    if (first) continue;
    const kh::json::Value* lines = res->find("lines");
    for (const kh::json::Value& l : lines ? lines->items() : std::vector<kh::json::Value>{}) {
      std::string text;
      if (const kh::json::Value* t = l.find("text")) (void)kh::json::decode(*t, text);
      const size_t at = text.find("tick ");
      if (at == std::string::npos) continue;
      ms.push_back(static_cast<double>(now - std::stoll(text.substr(at + 5))) / 1e6);
      break;  // the line that woke the poll; later ones waited for nobody
    }
  }
  c.call(R"({"id":4,"method":"stop","params":{"grace_ms":2000}})"
         "\n");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "bare")
    return bare(argv[2], static_cast<size_t>(std::max(2, std::atoi(argv[3]))));
  if (::geteuid() != 0) {
    std::printf("service-bench runs the service, as root\n");
    return 1;
  }
  // The service cleans routing rules and links at its start and stop: here
  // never the machine's own.
  if (const std::string err = khtest::enterOwnNetwork(); !err.empty()) {
    std::printf("no network namespace of its own: %s\n", err.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  const std::string self = selfPath();
  const std::string exe = helperPath(self);
  const std::string bin = self.substr(0, self.rfind('/')) + "/fake-singbox";
  // Declared first, so that it goes after everything that runs as it.
  CoreUser user;
  const khtest::TempDir dir("service-bench");
  // sing-box's user reaches its work directory through it.
  ::chmod(dir.path().c_str(), 0755);
  (void)kh::writeFile(dir / "helper.json", "{}");
  const std::string helperSock = dir / "helper.sock";
  const std::string bareSock = dir / "bare.sock";

  Background helper({exe, "run", "--socket", helperSock, "--state", dir / "state", "--singbox", bin,
                     "--settings", dir / "helper.json"},
                    dir / "helper.log");
  if (helper.pid() <= 0) {
    std::printf("launch failed\n");
    return 1;
  }
  // Idle before anyone has connected: wait for the socket without taking it.
  struct stat st {};
  khtest::eventually([&] { return ::stat(helperSock.c_str(), &st) == 0; }, 30s, 20ms);
  std::this_thread::sleep_for(1s);
  const double fresh = privateMiB(helper.pid());
  auto hconn = BareClient::dial(helperSock);
  const std::string status = "{\"id\":1,\"method\":\"status\"}\n";
  const size_t replyBytes = hconn ? hconn->call(status) : 0;
  if (replyBytes == 0) {
    std::printf("no reply from the service:\n%s",
                kh::readFile(dir / "helper.log").value_or("").c_str());
    return 1;
  }
  Background bareServer({self, "bare", bareSock, std::to_string(replyBytes)}, dir / "bare.log");
  auto bconn = bareServer.pid() > 0 ? BareClient::dial(bareSock) : nullptr;
  if (!bconn) {
    std::printf("no bare server\n");
    return 1;
  }

  // 1. Round trips in short alternating rounds, the order changing from
  // round to round; the median of the rounds' ratios, so that load that
  // changes between rounds moves both sides alike.
  const int perRound = std::max(1, n / kRounds);
  BareClient* conns[2] = {hconn.get(), bconn.get()};
  std::vector<double> rates[2], ratios;
  for (auto* c : conns) (void)roundTrips(*c, status, 200);  // warm-up
  for (int round = 0; round < kRounds; ++round) {
    double r[2];
    for (int k = 0; k < 2; ++k) {
      const int i = (round + k) % 2;
      r[i] = roundTrips(*conns[i], status, perRound);
      rates[i].push_back(r[i]);
    }
    ratios.push_back(r[0] / r[1]);
  }
  std::printf(
      "status round trips (%zu-byte replies), medians of %d rounds x %d: service %.0f/s, bare "
      "server %.0f/s\n",
      replyBytes, kRounds, perRound, median(rates[0]), median(rates[1]));
  std::printf("FIGURE linux_status_round_trip_ratio %.2f (goal >= 0.9; median of %d rounds)\n",
              median(ratios), kRounds);
  bconn.reset();
  bareServer.end(SIGKILL);

  // 2. Idle memory, before any connection and after the round trips.
  std::this_thread::sleep_for(2s);
  const double used = privateMiB(helper.pid());
  std::printf(
      "private memory (smaps_rollup Private_Clean + Private_Dirty): idle service %.2f MiB before "
      "any connection, %.2f MiB after the round trips\n",
      fresh, used);
  std::printf("FIGURE linux_idle_private_memory_mib %.2f (goal <= 3)\n", fresh);
  std::printf("FIGURE linux_idle_private_memory_after_use_mib %.2f (no goal)\n", used);

  // 3. Size.
  struct stat es {};
  ::stat(exe.c_str(), &es);
  std::printf("FIGURE linux_exe_size_mib %.2f (goal <= 2)\n",
              static_cast<double>(es.st_size) / (1024.0 * 1024.0));

  // 4. and 5. need sing-box's user.
  if (!user.ok()) {
    std::printf("FIGURE linux_logs_wake_pipe_p99_ms skipped (%s)\n", user.why().c_str());
    std::printf("FIGURE linux_start_overhead_ratio skipped (%s)\n", user.why().c_str());
    return 0;
  }
  auto lconn = BareClient::dial(helperSock);
  const std::vector<double> wake = lconn ? logsWake(*lconn) : std::vector<double>{};
  lconn.reset();
  std::printf("logs wake-ups through the socket: %zu lines written every %d ms\n", wake.size(),
              kTickMs);
  std::printf("FIGURE linux_logs_wake_pipe_p50_ms %.2f (no goal)\n", percentile(wake, 0.5));
  std::printf("FIGURE linux_logs_wake_pipe_p99_ms %.2f (goal <= 1)\n", percentile(wake, 0.99));

  const int starts = 20;
  for (const auto& [name, fake] : {std::pair<std::string, std::string>{"", "{}"},
                                   {"_api_after_300ms", R"({"listen_delay_ms":300})"}}) {
    // A connection of its own, as the App's for a start.
    auto sconn = BareClient::dial(helperSock);
    const auto t =
        sconn ? startOverhead(*sconn, bin, dir / ("bare" + name), fake, starts) : std::nullopt;
    if (!t) {
      std::printf("FIGURE linux_start_overhead_ratio%s failed (see above)\n%s", name.c_str(),
                  kh::readFile(dir / "helper.log").value_or("").c_str());
      continue;
    }
    std::printf(
        "start, stand-in %s (medians of %d interleaved rounds): start %.1f ms; the stand-in "
        "alone: check run %.1f ms, launch to Clash API %.1f ms\n",
        fake.c_str(), starts, t->start, t->check, t->launch);
    std::printf("FIGURE linux_start_overhead_ratio%s %.2f (goal <= 1.15)\n", name.c_str(),
                t->start / (t->check + t->launch));
    std::printf(
        "FIGURE linux_start_overhead_ms%s %.1f (no goal; median of the per-round "
        "differences)\n",
        name.c_str(), t->diff);
  }
  hconn.reset();
  helper.end(SIGTERM);
  return 0;
}
