// Who is at the other end of a pipe connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kh {

// The caller's process, held where the platform can (a pidfd on Linux): the
// owner watch asks it rather than the pid, which may pass to another
// process once the caller has gone.
class PeerProcess {
 public:
  virtual ~PeerProcess() = default;
  virtual bool alive() = 0;
};

struct Peer {
  // A Unix caller's uid (0 for root); for a Windows caller 0 for LocalSystem
  // and administrators, else the RID of an account SID, else -1.
  int64_t uid = -1;
  int64_t pid = -1;
  std::string sid;
  // A Unix caller's primary group and its other groups; -1 and none for a
  // Windows caller, whom its SID names.
  int64_t gid = -1;
  std::vector<int64_t> groups = {};
  // Null where the platform holds none (Windows): the pid is watched.
  std::shared_ptr<PeerProcess> process = nullptr;

  void writeJSON(json::Writer& w) const;
};

// The SID, or "uid " and the UID when the SID is empty; names the caller in
// messages and owns a run.
std::string peerKey(const Peer& p);

// The RID of an S-1-5-21-a-b-c-RID account SID (non-zero, 32-bit unsigned).
std::optional<uint32_t> sidRID(std::string_view sid);

}  // namespace kh
