// The records the pipe's methods exchange with the App, each with its JSON.
// This is the one place the wire format of the replies is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "policy/policy.h"
#include "wire/logring.h"
#include "wire/peer.h"
#include "wire/singbox.h"
#include "wire/version.h"

namespace kh {

// Where the Core's run stands; text only in the replies.
enum class CoreState { idle, running, restarting, failed };

// "idle", "running", "restarting" or "failed".
std::string_view stateText(CoreState s);

struct RestartPolicy {
  std::optional<bool> enabled;  // absent means true
  int64_t max = 0;
  int64_t windowSec = 0;
  int64_t minUptimeMs = 0;

  // Defaults for absent or non-positive values; no upper limits.
  RestartPolicy normalized() const;
  void writeJSON(json::Writer& w) const;
  static Status decode(const json::Value& v, RestartPolicy& out);
};

struct ProxySpec {
  std::string host;
  int64_t port = 0;
  std::vector<std::string> bypass;

  void writeJSON(json::Writer& w) const;
  static Status decode(const json::Value& v, ProxySpec& out);
};

struct ProxyStatus {
  bool active = false;
  std::string host;
  int64_t port = 0;

  void writeJSON(json::Writer& w) const;
};

struct ExitInfo {
  int64_t code = -1;   // unsigned 32-bit exit code, -1 when none was obtained
  std::string signal;  // the signal that ended it ("SIGKILL"); never set on Windows
  TimePoint at;
  bool byStop = false;

  void writeJSON(json::Writer& w) const;
};

// ---- Requests ----

struct StartParams {
  json::Raw config;  // the exact text received
  FileMap files;
  std::optional<RestartPolicy> restart;
  std::optional<ProxySpec> systemProxy;
  std::optional<int64_t> waitMs;
  bool force = false;
  bool stopWithOwner = false;

  void writeJSON(json::Writer& w) const;
  // Members not in the record are ignored; a wrong type is an error naming
  // the member.
  static Status decode(const json::Value& v, StartParams& out);
};

struct StopParams {
  std::optional<int64_t> graceMs;

  static Status decode(const json::Value& v, StopParams& out);
};

struct LogsParams {
  int64_t after = 0;
  int64_t max = 0;
  int64_t waitMs = 0;

  static Status decode(const json::Value& v, LogsParams& out);
};

// ---- Replies ----

struct HelloResult {
  std::string os{kBuildOS};
  std::string arch{kBuildArch};
  int64_t pid = 0;
  SingBoxInfo singbox;
  std::vector<std::string> features;
  Peer peer;

  // With the protocol number and the helper's version.
  void writeJSON(json::Writer& w) const;
};

struct StartResult {
  std::string runId;
  int64_t pid = 0;
  TimePoint startedAt;
  std::string configSha256;

  void writeJSON(json::Writer& w) const;
};

struct StopResult {
  bool wasRunning = false;
  std::optional<ExitInfo> exit;  // its code and signal only

  void writeJSON(json::Writer& w) const;
};

struct StatusResult {
  CoreState state = CoreState::idle;
  std::string runId;
  int64_t pid = 0;
  std::optional<int64_t> ownerUid;  // written only when set
  std::optional<TimePoint> startedAt;
  int64_t uptimeMs = 0;
  int64_t restarts = 0;
  std::optional<ExitInfo> lastExit;
  std::string lastError;
  std::string configSha256;
  ProxyStatus systemProxy;
  int64_t logSeq = 0;

  void writeJSON(json::Writer& w) const;
};

struct LogsResult {
  LogRing::Page page;
  std::string runId;
  CoreState state = CoreState::idle;

  void writeJSON(json::Writer& w) const;
};

}  // namespace kh
