// helper.json: which ordinary users, besides administrators, may use the
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/peer.h"

namespace kh {

// The gid of a group name, or nothing when no group has that name.
using GroupIdFn = std::function<std::optional<int64_t>(const std::string& name)>;

// The system's group database (getgrnam_r); Windows has none and names no
// group.
std::optional<int64_t> systemGroupId(const std::string& name);

struct Settings {
  // Unix callers (no SID) only, so that a Windows RID never counts as a uid.
  std::vector<int64_t> allowUIDs;        // "allow_uids"
  std::vector<std::string> allowGroups;  // "allow_groups": names or decimal gids
  // Windows callers (with a SID) only.
  std::vector<std::string> allowSIDs;  // "allow_sids"
  std::string installedAt;             // "installed_at"
  std::string version;                 // "version"

  // Two-space indented JSON, members in the order above, empty ones left
  // out, ending in a line feed.
  std::string encode() const;
  // Writes a new temporary beside path and renames it over path
  // (writeFileAtomic).
  Status save(const std::string& path) const;
  // Appends sid unless an entry names the same SID (sameSid: the same
  // numbers, whatever the case or leading zeros).
  void addSID(const std::string& sid);
  // Root, LocalSystem and administrators always. A caller with a SID by that
  // SID alone; one without by its uid, or by its primary group or one of its
  // groups, a name in allowGroups counting through groupId (a name it does
  // not know admits nobody).
  bool allows(const Peer& p, const GroupIdFn& groupId) const;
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
