#include "methods.h"

#include "cli.h"
#include "policy.h"

namespace kh {

namespace {

Reply fromWriter(json::Writer& w) {
  auto text = w.finish();
  if (!text) return Reply::fail(newErr(code::kInternal, "回不了：" + text.error().message()));
  return Reply::ok(std::move(*text));
}

}  // namespace

apiError policyError(const Error& e) {
  if (const Rejection* r = findRejection(e)) return newErr(code::kConfigRejected, r->text());
  return newErr(code::kBadRequest, e.message());
}

Reply helloMethod(const MethodDeps& d, const Peer& peer) {
  json::Writer w;
  w.beginObject()
      .key("protocol")
      .integer(kProtocol)
      .key("helper_version")
      .string(kVersion)
      .key("os")
      .string("windows")
      .key("arch")
      .string("amd64")
      .key("pid")
      .integer(d.pid)
      .key("singbox");
  d.singbox.writeJSON(w);
  w.key("features").beginArray().string("tun");
  if (d.core && d.core->proxy().Supported()) w.string("system_proxy");
  w.endArray().key("peer");
  peer.writeJSON(w);
  w.endObject();
  return fromWriter(w);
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
  return fromWriter(w);
}

Reply stopMethod(const MethodDeps& d, std::string_view params) {
  std::optional<int64_t> graceMs;
  if (auto err = decodeParams(params, [&](const json::Value& v) {
        return json::Fields(v, "stop").get("grace_ms", graceMs).status();
      }))
    return Reply::fail(*err);
  int64_t grace = graceMs ? clamp<int64_t>(*graceMs, 100, 30000) : 3000;
  Core::Stopped s = d.core->Stop(std::chrono::milliseconds(grace), "App 让停");
  json::Writer w;
  w.beginObject();
  if (s.exit) {
    w.key("exit_code").integer(s.exit->code);
    if (!s.exit->signal.empty()) w.key("signal").string(s.exit->signal);
  }
  w.key("was_running").boolean(s.existed).endObject();
  return fromWriter(w);
}

Reply statusMethod(const MethodDeps& d) {
  json::Writer w;
  d.core->Status().writeJSON(w);
  return fromWriter(w);
}

Reply logsMethod(const MethodDeps& d, std::string_view params) {
  int64_t after = 0, max = 0, waitMs = 0;
  if (auto err = decodeParams(params, [&](const json::Value& v) {
        return json::Fields(v, "logs")
            .get("after", after)
            .get("max", max)
            .get("wait_ms", waitMs)
            .status();
      }))
    return Reply::fail(*err);
  max = clamp<int64_t>(max, 0, 2000);
  if (max == 0) max = 500;
  waitMs = clamp<int64_t>(waitMs, 0, 10000);
  if (waitMs > 0) d.log->Wait(after, std::chrono::milliseconds(waitMs));
  LogRing::Page page = d.log->After(after, static_cast<int>(max));
  auto [state, run] = d.core->StateAndRun();
  json::Writer w;
  w.beginObject().key("dropped").boolean(page.dropped).key("lines").beginArray();
  for (const LogLine& l : page.lines) l.writeJSON(w);
  w.endArray()
      .key("next")
      .integer(page.next)
      .key("run_id")
      .string(run)
      .key("state")
      .string(state)
      .endObject();
  return fromWriter(w);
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
