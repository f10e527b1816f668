// parseConfig on a 4 MiB configuration made of real parts, against
// nlohmann::json::parse of the same bytes, and the memory its tree takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "policy/policy.h"

// ---- Heap accounting: live and peak bytes through operator new ----

namespace {

std::atomic<size_t> gLive{0};
std::atomic<size_t> gPeak{0};
// Off while timing, so that both parsers pay only for malloc.
std::atomic<bool> gCounting{false};
constexpr size_t kHeader = alignof(std::max_align_t);

void* countedAlloc(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  const bool counting = gCounting.load(std::memory_order_relaxed);
  *static_cast<size_t*>(p) = counting ? n : 0;  // what the free gives back
  if (!counting) return static_cast<char*>(p) + kHeader;
  size_t live = gLive.fetch_add(n) + n;
  size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void countedFree(void* q) {
  if (!q) return;
  void* p = static_cast<char*>(q) - kHeader;
  if (size_t n = *static_cast<size_t*>(p)) gLive.fetch_sub(n);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace {

// The repository's test data (KH_TESTDATA overrides).
std::string testdataDir() {
  if (const char* env = std::getenv("KH_TESTDATA")) return env;
  std::string self = __FILE__;
  return self.substr(0, self.rfind("/tests/")) + "/tests/data";
}

std::string readFile(const std::string& name) {
  std::ifstream f(testdataDir() + "/singbox-configs/" + name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A client configuration as the App would send it: one tun and one mixed
// inbound, DNS, a loopback controller, thousands of outbounds of every kind
// the policy lets through and thousands of route rules, pretty-printed.
const std::string& realisticConfig() {
  static const std::string text = [] {
    using nlohmann::ordered_json;
    const char* outboundFiles[] = {
        "10-hy2-client.json",
        "15-trojan-client.json",
        "18-ss-client.json",
        "51-outbound-socks.json",
        "52-outbound-http.json",
        "53-outbound-shadowsocks.json",
        "54-outbound-vmess.json",
        "55-outbound-trojan.json",
        "56-outbound-tuic.json",
        "57-outbound-hysteria2-port-hopping.json",
        "68-vless-reality-client.json",
    };
    std::vector<ordered_json> outbounds;
    for (const char* f : outboundFiles) {
      const ordered_json doc = ordered_json::parse(readFile(f));
      for (const auto& o : doc["outbounds"]) outbounds.push_back(o);
    }
    std::vector<ordered_json> rules;
    for (const char* f : {"06-bypass-route-rules.json", "35-remote-ruleset-geosite.json",
                          "36-remote-ruleset-geoip-match-source.json"}) {
      const ordered_json doc = ordered_json::parse(readFile(f));
      for (const auto& r : doc["route"]["rules"]) rules.push_back(r);
    }

    ordered_json cfg = ordered_json::parse(readFile("65-tun-system-stack-with-controller.json"));
    const ordered_json dns = ordered_json::parse(readFile("01-tun-basic-ipv4-only.json"))["dns"];
    cfg["dns"] = dns;
    ordered_json& outs = cfg["outbounds"];
    ordered_json& routeRules = cfg["route"]["rules"];
    for (size_t i = 0;; ++i) {
      ordered_json o = outbounds[i % outbounds.size()];
      o["tag"] = "node-" + std::to_string(i);
      outs.push_back(o);
      ordered_json r = rules[i % rules.size()];
      r["outbound"] = "node-" + std::to_string(i);
      routeRules.push_back(r);
      if (i % 64 == 0 && cfg.dump(2).size() > kh::kMaxConfigBytes) break;
    }
    // Back to just under the limit.
    std::string text = cfg.dump(2);
    while (text.size() > kh::kMaxConfigBytes) {
      outs.erase(outs.size() - 1);
      routeRules.erase(routeRules.size() - 1);
      text = cfg.dump(2);
    }
    return text;
  }();
  return text;
}

void BM_parseConfig(benchmark::State& state) {
  const std::string& text = realisticConfig();
  for (auto _ : state) {
    kh::Result<kh::ConfigTree> t = kh::parseConfig(text);
    if (!t) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_parseConfig)->Unit(benchmark::kMillisecond);

void BM_nlohmannParse(benchmark::State& state) {
  const std::string& text = realisticConfig();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_nlohmannParse)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: both parse on one thread, and other load on the machine
    // stretches wall time of either. With repetitions the median counts.
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !medians.count(name))
        seconds[name] = r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        seconds[name] = r.GetAdjustedCPUTime();
        medians.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
  std::set<std::string> medians;
};

struct Footprint {
  size_t live;
  size_t peak;
};

template <class F>
Footprint measure(F&& parse) {
  gCounting = true;
  const size_t before = gLive.load();
  gPeak.store(before);
  auto kept = parse();
  Footprint f{gLive.load() - before, gPeak.load() - before};
  gCounting = false;
  benchmark::DoNotOptimize(kept);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string& text = realisticConfig();
  kh::Result<kh::ConfigTree> check = kh::parseConfig(text);
  if (!check) {
    std::fprintf(stderr, "test configuration rejected: %s\n", check.error().message().c_str());
    return 1;
  }
  std::printf("configuration: %zu bytes, %zu outbounds\n", text.size(),
              check->root().find("outbounds")->items().size());

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto ours = reporter.seconds.find("BM_parseConfig");
  const auto theirs = reporter.seconds.find("BM_nlohmannParse");
  if (ours != reporter.seconds.end() && theirs != reporter.seconds.end()) {
    std::printf("speed (CPU time): parseConfig is %.2fx nlohmann::json::parse (goal >= 1.5)\n",
                theirs->second / ours->second);
    std::printf("FIGURE policy_throughput_ratio %.2f (goal >= 1.5)\n",
                theirs->second / ours->second);
  }

  Footprint tree = measure([&] { return kh::parseConfig(text); });
  Footprint nl = measure([&] { return nlohmann::json::parse(text); });
  std::printf(
      "memory: tree %zu bytes = %.2fx input (goal <= 4), peak while decoding %.2fx; "
      "nlohmann tree %.2fx\n",
      tree.live, double(tree.live) / double(text.size()), double(tree.peak) / double(text.size()),
      double(nl.live) / double(text.size()));
  return 0;
}
