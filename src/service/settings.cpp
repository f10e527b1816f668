#include "service/settings.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/sidtext.h"
#include "base/timefmt.h"
#include "base/unicode.h"

namespace kh {

std::string Settings::encode() const {
  json::Writer w;
  w.beginObject();
  if (!allowUIDs.empty()) {
    w.key("allow_uids").beginArray();
    for (int64_t u : allowUIDs) w.integer(u);
    w.endArray();
  }
  auto strings = [&](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    w.key(key).beginArray();
    for (const auto& s : list) w.string(s);
    w.endArray();
  };
  strings("allow_groups", allowGroups);
  strings("allow_sids", allowSIDs);
  if (!installedAt.empty()) w.key("installed_at").string(installedAt);
  if (!version.empty()) w.key("version").string(version);
  w.endObject();
  // Only strings and integers go in, so neither step can fail.
  std::string text = json::indent(w.finish().value()).value();
  text += '\n';
  return text;
}

Status Settings::save(const std::string& path) const {
  if (Status st = makeDirs(parentDir(path)); !st) return st;
  return writeFileAtomic(path, encode());
}

void Settings::addSID(const std::string& sid) {
  for (const auto& s : allowSIDs)
    if (sameSid(s, sid)) return;
  allowSIDs.push_back(sid);
}

namespace {

// The gid an allow_groups entry names: a decimal number is one, anything else
// a group name.
std::optional<int64_t> entryGid(const std::string& entry, const GroupIdFn& groupId) {
  if (entry.empty()) return std::nullopt;
  if (entry.find_first_not_of("0123456789") == std::string::npos) {
    // A gid is 32 bits: a longer number names no group rather than another.
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), v);
    if (ec != std::errc() || ptr != entry.data() + entry.size()) return std::nullopt;
    return v;
  }
  return groupId ? groupId(entry) : std::nullopt;
}

}  // namespace

bool Settings::allows(const Peer& p, const GroupIdFn& groupId) const {
  if (p.uid == 0) return true;
  if (p.sid.empty()) {
    // A caller that could not be identified (-1) matches nothing listed.
    if (p.uid < 0) return false;
    if (std::find(allowUIDs.begin(), allowUIDs.end(), p.uid) != allowUIDs.end()) return true;
    for (const auto& entry : allowGroups) {
      const auto gid = entryGid(entry, groupId);
      if (!gid) continue;
      if (*gid == p.gid || std::find(p.groups.begin(), p.groups.end(), *gid) != p.groups.end())
        return true;
    }
    return false;
  }
  // Compared as SIDs, so "S-1-5-21-1-2-3-01002" in the file is the user the
  // system calls "S-1-5-21-1-2-3-1002"; an entry that is no SID allows
  // nobody, as it gets no place in the pipe's descriptor either.
  const auto peer = canonicalSid(p.sid);
  if (!peer) return false;
  for (const auto& s : allowSIDs)
    if (canonicalSid(s) == peer) return true;
  return false;
}

Result<Settings> decodeSettings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  Settings s;
  if (doc->isNull()) return s;
  json::Fields f(*doc, "settings");
  f.get("allow_uids", s.allowUIDs)
      .get("allow_groups", s.allowGroups)
      .get("allow_sids", s.allowSIDs)
      .get("installed_at", s.installedAt)
      .get("version", s.version);
  if (Status st = f.status(); !st) return st.error();
  return s;
}

LoadedSettings loadSettings(const std::string& path) {
  if (path.empty()) return {};
  // Only a plain file: a link could make the service read what a user wrote.
  auto text = readRegularFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return {};
    return {Settings{}, text.error()};
  }
  auto s = decodeSettings(*text);
  if (!s) return {Settings{}, s.error()};
  return {std::move(*s), {}};
}

std::string nowStamp() {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return rfc3339Utc(now);
}

}  // namespace kh
