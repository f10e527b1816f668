// Tokenizer throughput against an independent tree parser on a large,
// configuration-shaped document, and the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define KH_HAVE_NLOHMANN 1
#endif

namespace {

using namespace kh::json;

// Deterministic pseudo-random numbers so every run measures the same bytes.
struct Lcg {
  uint64_t s = 0x9E3779B97F4A7C15u;
  uint32_t next() {
    s = s * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

std::string domain(Lcg& r) {
  static const char* const tlds[] = {"com", "net", "org", "cn", "io", "co.uk"};
  std::string d;
  const uint32_t len = 4 + r.below(12);
  for (uint32_t i = 0; i < len; ++i) d += static_cast<char>('a' + r.below(26));
  return d + "." + tlds[r.below(6)];
}

void inbound(Writer& w, Lcg& r, int i) {
  w.beginObject().key("type").string(i % 3 == 0 ? "tun" : (i % 3 == 1 ? "mixed" : "socks"));
  w.key("tag").string("in-" + std::to_string(i));
  w.key("listen").string("127.0.0.1").key("listen_port").integer(10000 + i);
  w.key("sniff").boolean(true).key("sniff_override_destination").boolean(i % 2 == 0);
  w.key("address").beginArray().string("172.19.0.1/30").string("fdfe:dcba:9876::1/126").endArray();
  w.key("mtu").integer(9000).key("stack").string("system");
  w.key("users").beginArray();
  for (int u = 0; u < 3; ++u)
    w.beginObject()
        .key("username")
        .string("user" + std::to_string(r.below(1000)))
        .key("password")
        .string("p\u00e4ss\"w\\rd-" + std::to_string(r.next()))
        .endObject();
  w.endArray().endObject();
}

void outbound(Writer& w, Lcg& r, int i) {
  w.beginObject().key("type").string(i % 2 ? "vless" : "shadowsocks");
  w.key("tag").string("\xE8\x8A\x82\xE7\x82\xB9-" + std::to_string(i));  // non-ASCII tags
  w.key("server").string(domain(r)).key("server_port").integer(443 + r.below(60000));
  w.key("uuid").string("b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(1000 + r.below(8999)));
  w.key("tls").beginObject().key("enabled").boolean(true).key("server_name").string(domain(r));
  w.key("alpn").beginArray().string("h2").string("http/1.1").endArray();
  w.key("utls").beginObject().key("enabled").boolean(true).key("fingerprint").string("chrome");
  w.endObject().endObject();
  w.key("multiplex").beginObject().key("enabled").boolean(i % 4 == 0).key("max_streams");
  w.integer(32).key("padding").boolean(false).endObject();
  w.key("weight").number(std::to_string(r.below(100)) + "." + std::to_string(r.below(100)));
  w.key("detour").null().endObject();
}

void rule(Writer& w, Lcg& r, int i) {
  w.beginObject();
  w.key("domain_suffix").beginArray();
  for (uint32_t n = 10 + r.below(30); n > 0; --n) w.string(domain(r));
  w.endArray();
  w.key("domain_keyword").beginArray().string("ads").string("track").endArray();
  w.key("ip_cidr").beginArray();
  for (uint32_t n = r.below(8); n > 0; --n)
    w.string(std::to_string(r.below(224)) + "." + std::to_string(r.below(256)) + ".0.0/16");
  w.endArray();
  w.key("port_range").beginArray().string("1000:2000").endArray();
  w.key("invert").boolean(false).key("outbound").string(i % 5 ? "proxy" : "direct");
  w.endObject();
}

// A pretty-printed configuration of about 4 MiB.
const std::string& document() {
  static const std::string doc = [] {
    Lcg r;
    Writer w;
    w.beginObject();
    w.key("log").beginObject().key("level").string("info").key("timestamp").boolean(true);
    w.endObject();
    w.key("inbounds").beginArray();
    for (int i = 0; i < 400; ++i) inbound(w, r, i);
    w.endArray().key("outbounds").beginArray();
    for (int i = 0; i < 1500; ++i) outbound(w, r, i);
    w.endArray().key("route").beginObject().key("rules").beginArray();
    for (int i = 0; i < 3000; ++i) rule(w, r, i);
    w.endArray().key("final").string("proxy").key("auto_detect_interface").boolean(true);
    w.endObject().endObject();
    kh::Result<std::string> compactDoc = w.finish();
    kh::Result<std::string> pretty = indent(compactDoc.value_or("null"));
    return pretty.value_or("null");
  }();
  return doc;
}

void BM_Tokenizer(benchmark::State& state) {
  const std::string& doc = document();
  size_t tokens = 0;
  for (auto _ : state) {
    Tokenizer tz(doc);
    for (;;) {
      kh::Result<Token> t = tz.next();
      if (!t) {
        state.SkipWithError(t.error().message().c_str());
        return;
      }
      ++tokens;
      if (t->kind == TokenKind::End) break;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond);

void BM_ParseTree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    kh::Result<Value> v = parse(doc);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);

#ifdef KH_HAVE_NLOHMANN
void BM_Nlohmann(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    if (j.is_discarded()) {
      state.SkipWithError("rejected");
      return;
    }
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);
#endif

// Console output as usual, keeping each benchmark's bytes per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && it != run.counters.end())
        rates[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto tok = reporter.rates.find("BM_Tokenizer");
  auto other = reporter.rates.find("BM_Nlohmann");
  if (tok != reporter.rates.end() && other != reporter.rates.end() && other->second > 0)
    std::printf("tokenizer/nlohmann throughput ratio: %.1f\n", tok->second / other->second);
  auto tree = reporter.rates.find("BM_ParseTree");
  if (tree != reporter.rates.end() && other != reporter.rates.end() && other->second > 0)
    std::printf("parse tree/nlohmann throughput ratio: %.1f\n", tree->second / other->second);
  return 0;
}
