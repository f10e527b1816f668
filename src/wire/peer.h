// Who is at the other end of a pipe connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kh {

struct Peer {
  // 0 for LocalSystem and administrators, else the RID of an account SID,
  // else -1.
  int64_t uid = -1;
  int64_t pid = -1;
  std::string sid;

  void writeJSON(json::Writer& w) const;
};

// The SID, or "uid " and the UID when the SID is empty; names the caller in
// messages and owns a run.
std::string peerKey(const Peer& p);

// The RID of an S-1-5-21-a-b-c-RID account SID (non-zero, 32-bit unsigned).
std::optional<uint32_t> sidRID(std::string_view sid);

}  // namespace kh
