#include "wire/records.h"

#include "wire/version.h"

namespace kh {

std::string_view stateText(CoreState s) {
  switch (s) {
    case CoreState::idle:
      return "idle";
    case CoreState::running:
      return "running";
    case CoreState::restarting:
      return "restarting";
    case CoreState::failed:
      return "failed";
  }
  return "idle";
}

RestartPolicy RestartPolicy::normalized() const {
  RestartPolicy p = *this;
  if (!p.enabled) p.enabled = true;
  if (p.max < 1) p.max = 5;
  if (p.windowSec < 1) p.windowSec = 300;
  if (p.minUptimeMs < 1) p.minUptimeMs = 3000;
  return p;
}

void RestartPolicy::writeJSON(json::Writer& w) const {
  w.beginObject();
  if (enabled) w.key("enabled").boolean(*enabled);
  if (max) w.key("max").integer(max);
  if (windowSec) w.key("window_sec").integer(windowSec);
  if (minUptimeMs) w.key("min_uptime_ms").integer(minUptimeMs);
  w.endObject();
}

Status RestartPolicy::decode(const json::Value& v, RestartPolicy& out) {
  if (!v.isObject()) return Error("want object, got " + std::string(json::typeName(v.type())));
  json::Fields f(v, "RestartPolicy");
  f.get("enabled", out.enabled)
      .get("max", out.max)
      .get("window_sec", out.windowSec)
      .get("min_uptime_ms", out.minUptimeMs);
  return f.status();
}

void ProxySpec::writeJSON(json::Writer& w) const {
  w.beginObject().key("host").string(host).key("port").integer(port);
  if (!bypass.empty()) {
    w.key("bypass").beginArray();
    for (const auto& b : bypass) w.string(b);
    w.endArray();
  }
  w.endObject();
}

Status ProxySpec::decode(const json::Value& v, ProxySpec& out) {
  if (!v.isObject()) return Error("want object, got " + std::string(json::typeName(v.type())));
  json::Fields f(v, "ProxySpec");
  f.get("host", out.host).get("port", out.port).get("bypass", out.bypass);
  return f.status();
}

void ProxyStatus::writeJSON(json::Writer& w) const {
  w.beginObject().key("active").boolean(active);
  if (!host.empty()) w.key("host").string(host);
  if (port) w.key("port").integer(port);
  w.endObject();
}

void ExitInfo::writeJSON(json::Writer& w) const {
  w.beginObject().key("code").integer(code);
  if (!signal.empty()) w.key("signal").string(signal);
  w.key("at").string(rfc3339Utc(at)).key("by_stop").boolean(byStop).endObject();
}

void StartParams::writeJSON(json::Writer& w) const {
  w.beginObject().key("config");
  if (config.empty())
    w.null();
  else
    w.raw(config.text);
  if (!files.empty())
    w.key("files").sortedObject(files,
                                [](json::Writer& w2, const std::string& s) { w2.string(s); });
  if (restart) {
    w.key("restart");
    restart->writeJSON(w);
  }
  if (systemProxy) {
    w.key("system_proxy");
    systemProxy->writeJSON(w);
  }
  if (waitMs) w.key("wait_ms").integer(*waitMs);
  if (force) w.key("force").boolean(true);
  if (stopWithOwner) w.key("stop_with_owner").boolean(true);
  w.endObject();
}

Status StartParams::decode(const json::Value& v, StartParams& out) {
  if (!v.isObject()) return Error("want object, got " + std::string(json::typeName(v.type())));
  json::Fields f(v, "StartParams");
  f.get("config", out.config)
      .with("files",
            [&](const json::Value& m) -> Status {
              if (!m.isObject())
                return Error("want object, got " + std::string(json::typeName(m.type())));
              FileMap files;
              for (const auto& [k, val] : m.members()) {
                std::string s;
                if (Status st = json::decode(val, s); !st)
                  return Error("member \"" + k + "\": " + st.error().message());
                files[k] = std::move(s);
              }
              out.files = std::move(files);
              return {};
            })
      .with("restart",
            [&](const json::Value& m) -> Status {
              RestartPolicy p;
              if (Status st = RestartPolicy::decode(m, p); !st) return st;
              out.restart = p;
              return {};
            })
      .with("system_proxy",
            [&](const json::Value& m) -> Status {
              ProxySpec p;
              if (Status st = ProxySpec::decode(m, p); !st) return st;
              out.systemProxy = std::move(p);
              return {};
            })
      .get("wait_ms", out.waitMs)
      .get("force", out.force)
      .get("stop_with_owner", out.stopWithOwner);
  return f.status();
}

void StartResult::writeJSON(json::Writer& w) const {
  w.beginObject()
      .key("run_id")
      .string(runId)
      .key("pid")
      .integer(pid)
      .key("started_at")
      .string(rfc3339Utc(startedAt))
      .key("config_sha256")
      .string(configSha256)
      .endObject();
}

void StatusResult::writeJSON(json::Writer& w) const {
  w.beginObject().key("state").string(stateText(state));
  if (!runId.empty()) w.key("run_id").string(runId);
  if (pid) w.key("pid").integer(pid);
  if (ownerUid) w.key("owner_uid").integer(*ownerUid);
  if (startedAt) w.key("started_at").string(rfc3339Utc(*startedAt));
  w.key("uptime_ms").integer(uptimeMs).key("restarts").integer(restarts).key("last_exit");
  if (lastExit)
    lastExit->writeJSON(w);
  else
    w.null();
  w.key("last_error");
  if (lastError.empty())
    w.null();
  else
    w.string(lastError);
  if (!configSha256.empty()) w.key("config_sha256").string(configSha256);
  w.key("system_proxy");
  systemProxy.writeJSON(w);
  w.key("log_seq").integer(logSeq).endObject();
}

Status StopParams::decode(const json::Value& v, StopParams& out) {
  return json::Fields(v, "stop").get("grace_ms", out.graceMs).status();
}

Status LogsParams::decode(const json::Value& v, LogsParams& out) {
  return json::Fields(v, "logs")
      .get("after", out.after)
      .get("max", out.max)
      .get("wait_ms", out.waitMs)
      .status();
}

void HelloResult::writeJSON(json::Writer& w) const {
  w.beginObject()
      .key("protocol")
      .integer(kProtocol)
      .key("helper_version")
      .string(kVersion)
      .key("os")
      .string(os)
      .key("arch")
      .string(arch)
      .key("pid")
      .integer(pid)
      .key("singbox");
  singbox.writeJSON(w);
  w.key("features").beginArray();
  for (const auto& f : features) w.string(f);
  w.endArray().key("peer");
  peer.writeJSON(w);
  w.endObject();
}

void StopResult::writeJSON(json::Writer& w) const {
  w.beginObject();
  if (exit) {
    w.key("exit_code").integer(exit->code);
    if (!exit->signal.empty()) w.key("signal").string(exit->signal);
  }
  w.key("was_running").boolean(wasRunning).endObject();
}

void LogsResult::writeJSON(json::Writer& w) const {
  w.beginObject().key("dropped").boolean(page.dropped).key("lines").beginArray();
  for (const LogLine& l : page.lines) l.writeJSON(w);
  w.endArray()
      .key("next")
      .integer(page.next)
      .key("run_id")
      .string(runId)
      .key("state")
      .string(stateText(state))
      .endObject();
}

}  // namespace kh
