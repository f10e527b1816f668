#include "wire/peer.h"

#include <charconv>
#include <vector>

#include "base/unicode.h"

namespace kh {

void Peer::writeJSON(json::Writer& w) const {
  w.beginObject().key("uid").integer(uid).key("pid").integer(pid);
  if (!sid.empty()) w.key("sid").string(sid);
  w.endObject();
}

std::string peerKey(const Peer& p) {
  return p.sid.empty() ? "uid " + std::to_string(p.uid) : p.sid;
}

std::optional<uint32_t> sidRID(std::string_view sid) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = sid.find('-', start);
    parts.push_back(sid.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 8) return std::nullopt;
  if (!equalFold(
          sid.substr(0, parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() + 3),
          "S-1-5-21"))
    return std::nullopt;
  std::string_view rid = parts[7];
  if (rid.empty() || rid.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), v);
  if (ec != std::errc() || ptr != rid.data() + rid.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace kh
