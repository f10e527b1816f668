#include "service/methods.h"

#include <algorithm>
#include <tuple>

#include "policy/policy.h"
#include "wire/records.h"

namespace kh {

apiError policyError(const Error& e) {
  if (const Rejection* r = findRejection(e)) return newErr(code::kConfigRejected, r->text());
  return newErr(code::kBadRequest, e.message());
}

Reply helloMethod(const MethodDeps& d, const Peer& peer) {
  HelloResult r;
  r.pid = d.pid;
  r.singbox = d.singbox;
  r.features = {"tun"};
  if (d.core && d.core->proxy().Supported()) r.features.push_back("system_proxy");
  r.peer = peer;
  json::Writer w;
  r.writeJSON(w);
  return Reply::ok(w);
}

Reply startMethod(const MethodDeps& d, const Peer& peer, std::string_view params) {
  StartParams p;
  if (auto err =
          decodeParams(params, [&](const json::Value& v) { return StartParams::decode(v, p); }))
    return Reply::fail(*err);
  auto tree = parseConfig(p.config.text);
  if (!tree) return Reply::fail(policyError(tree.error()));
  auto files = decodeFiles(p.files);
  if (!files) return Reply::fail(policyError(files.error()));
  auto started = d.core->Start(peer, *tree, p.config.text, *files, p);
  if (!started) {
    if (const apiError* e = findApiError(started.error())) return Reply::fail(*e);
    return Reply::fail(newErr(code::kInternal, started.error().message()));
  }
  json::Writer w;
  started->writeJSON(w);
  return Reply::ok(w);
}

Reply stopMethod(const MethodDeps& d, std::string_view params) {
  StopParams p;
  if (auto err =
          decodeParams(params, [&](const json::Value& v) { return StopParams::decode(v, p); }))
    return Reply::fail(*err);
  const int64_t grace = p.graceMs ? std::clamp<int64_t>(*p.graceMs, 100, 30000) : 3000;
  Core::Stopped s = d.core->Stop(std::chrono::milliseconds(grace), "App 让停");
  json::Writer w;
  StopResult{s.existed, s.exit}.writeJSON(w);
  return Reply::ok(w);
}

Reply statusMethod(const MethodDeps& d) {
  json::Writer w;
  d.core->Snapshot().writeJSON(w);
  return Reply::ok(w);
}

Reply logsMethod(const MethodDeps& d, std::string_view params) {
  LogsParams p;
  if (auto err =
          decodeParams(params, [&](const json::Value& v) { return LogsParams::decode(v, p); }))
    return Reply::fail(*err);
  int64_t max = std::clamp<int64_t>(p.max, 0, 2000);
  if (max == 0) max = 500;
  const int64_t waitMs = std::clamp<int64_t>(p.waitMs, 0, 10000);
  if (waitMs > 0) d.log->Wait(p.after, std::chrono::milliseconds(waitMs));
  LogsResult r;
  r.page = d.log->After(p.after, static_cast<int>(max));
  std::tie(r.state, r.runId) = d.core->StateAndRun();
  json::Writer w;
  r.writeJSON(w);
  return Reply::ok(w);
}

Methods makeMethods(const MethodDeps& d) {
  Methods m;
  m.hello = [&d](const Peer& p, std::string_view) { return helloMethod(d, p); };
  m.start = [&d](const Peer& p, std::string_view params) { return startMethod(d, p, params); };
  m.stop = [&d](const Peer&, std::string_view params) { return stopMethod(d, params); };
  m.status = [&d](const Peer&, std::string_view) { return statusMethod(d); };
  m.logs = [&d](const Peer&, std::string_view params) { return logsMethod(d, params); };
  m.uninstall = uninstallUnsupported;
  return m;
}

}  // namespace kh
