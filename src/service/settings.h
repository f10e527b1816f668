// helper.json: which ordinary users, besides administrators, may use the
// service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/peer.h"

namespace kh {

struct Settings {
  std::vector<int64_t> allowUIDs;        // "allow_uids": kept, not consulted
  std::vector<std::string> allowGroups;  // "allow_groups": kept, not consulted
  std::vector<std::string> allowSIDs;    // "allow_sids"
  std::string installedAt;               // "installed_at"
  std::string version;                   // "version"

  // Two-space indented JSON, members in the order above, empty ones left
  // out, ending in a line feed.
  std::string encode() const;
  // Writes a new temporary beside path and renames it over path
  // (writeFileAtomic).
  Status save(const std::string& path) const;
  // Appends sid unless an entry names the same SID (sameSid: the same
  // numbers, whatever the case or leading zeros).
  void addSID(const std::string& sid);
  bool allows(const Peer& p) const;
};

struct LoadedSettings {
  Settings settings;  // empty whenever status is an error
  Status status;
};

// A missing file (or an empty path) is an empty record without error; an
// unreadable or malformed one is an empty record with the error.
LoadedSettings loadSettings(const std::string& path);

// Decodes the file's content; a failure leaves nothing half-decoded.
Result<Settings> decodeSettings(std::string_view text);

// The current UTC time as "2006-01-02T15:04:05Z".
std::string nowStamp();

}  // namespace kh
