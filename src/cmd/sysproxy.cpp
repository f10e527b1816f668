#include "cmd/sysproxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/cmdline.h"
#include "base/files.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "base/trim.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace kh {
namespace {

// A decimal prefix length: digits only, no leading zero.
std::optional<int> parseBits(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct V4Prefix {
  std::array<uint8_t, 4> addr{};
  int bits = 0;
};

// "a.b.c.d/n" with n from 0 to 32. IPv6 prefixes and anything else: none.
std::optional<V4Prefix> parseV4Prefix(std::string_view s) {
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIp(s.substr(0, slash));
  auto bits = parseBits(s.substr(slash + 1));
  if (!ip || !ip->v4 || !bits || *bits > 32) return std::nullopt;
  V4Prefix p;
  for (size_t i = 0; i < 4; ++i) p.addr[i] = ip->bytes[i];
  p.bits = *bits;
  return p;
}

// An address as netip.ParseAddr reads it: IPv6 may carry a non-empty zone
// after the first "%", which is dropped here.
std::optional<IpAddr> parseAddrDropZone(std::string_view s) {
  for (char c : s) {
    if (c == '.' || c == '%') break;
    if (c == ':') {
      const size_t pct = s.find('%');
      if (pct == std::string_view::npos) break;
      if (pct + 1 == s.size()) return std::nullopt;
      return parseIp(s.substr(0, pct));
    }
  }
  return parseIp(s);
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::".
std::string formatV6(const IpAddr& a) {
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      out += "::";
      i = ze;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string octets(const std::array<uint8_t, 4>& a, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(a[size_t(i)]);
  }
  return out;
}

// Step for a prefix length that is a multiple of 8.
std::string wholeOctetPattern(const std::array<uint8_t, 4>& a, int bits) {
  if (bits == 0) return "*";
  if (bits == 32) return octets(a, 4);
  return octets(a, bits / 8) + ".*";
}

bool isNotFound(const Error& e) { return e.is(ErrorKind::NotFound); }

bool isBackupMember(std::string_view name) {
  return name == "saved_at" || name == "original" || name == "ours";
}

// A corrupt backup moves to path + ".corrupt", or ".corrupt.1" and on when
// that is taken: a person may still read each one, none replaces another.
constexpr int kCorruptNames = 100;

Result<std::string> keepCorrupt(const std::string& path, const Error& why) {
  const std::string first = path + ".corrupt";
  for (int i = 0; i < kCorruptNames; ++i) {
    const std::string aside = i == 0 ? first : first + "." + std::to_string(i);
    auto moved = renameNoReplace(path, aside);
    if (!moved)
      return moved.error().wrapAs(fmt::format("记录坏了（{}），也挪不到 {}：{}", why.message(),
                                              aside, moved.error().message()));
    if (*moved) return aside;
  }
  return why.wrapAs(fmt::format("记录坏了（{}），{} 到 .{} 都有了，挪不开", why.message(), first,
                                kCorruptNames - 1));
}

std::string keptText(const std::string& aside, const Error& why) {
  return fmt::format("记录坏了，原样挪到 {}：{}", aside, why.message());
}

constexpr std::string_view kSwitchedOff = "原来的设置不知道了，关掉代理";

// The host of a server text, brackets removed.
std::string_view serverHost(std::string_view server) {
  if (auto hp = splitHostPort(server)) return hp->host;
  return server;
}

}  // namespace

bool isOurs(const ProxySettings& recorded, const ProxySettings& inForce) {
  return !recorded.server.empty() && inForce.ManualProxy() &&
         equalFold(recorded.server, inForce.server);
}

bool looksOurs(const ProxySettings& inForce, std::string_view bypass, bool entry) {
  if (!inForce.ManualProxy()) return false;
  const std::string_view host = serverHost(inForce.server);
  auto ip = parseIp(host);
  if (!(ip ? ip->isLoopback() : equalFold(host, "localhost"))) return false;
  return entry || (!bypass.empty() && equalFold(inForce.bypass, bypass)) ||
         equalFold(inForce.bypass, WinBypass(splitList(kDefaultBypassList)));
}

RestoreAction restoreAction(const BackupFile& f, const ProxySettings& now, bool entry) {
  switch (f.kind) {
    case BackupKind::Valid:
      return isOurs(f.record.ours, now) ? RestoreAction::PutBack : RestoreAction::Nothing;
    case BackupKind::Missing:
      // Another restore came first, and took its entry along.
      return RestoreAction::Nothing;
    case BackupKind::Corrupt:
      return looksOurs(now, "", entry) ? RestoreAction::SwitchOff : RestoreAction::Nothing;
    case BackupKind::Foreign:
      return looksOurs(now, "", entry) ? RestoreAction::SwitchOff : RestoreAction::Refuse;
  }
  return RestoreAction::Nothing;
}

// ---- The backup file ----

std::string encodeBackup(const ProxyBackup& b) {
  json::Writer w;
  w.beginObject().key("saved_at").string(b.savedAt).key("original");
  b.original.writeJSON(w);
  w.key("ours");
  b.ours.writeJSON(w);
  w.endObject();
  auto compact = w.finish();
  if (!compact) return {};
  auto pretty = json::indent(*compact, "  ");
  return pretty ? *pretty + "\n" : std::string();
}

Result<ProxyBackup> decodeBackup(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  ProxyBackup b;
  json::Fields f(*doc, "ProxyBackup");
  f.get("saved_at", b.savedAt)
      .with("original", [&](const json::Value& v) { return ProxySettings::decode(v, b.original); })
      .with("ours", [&](const json::Value& v) { return ProxySettings::decode(v, b.ours); });
  if (Status st = f.status(); !st) return st.error();
  return b;
}

Result<ProxyBackup> readBackup(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  return decodeBackup(*text);
}

Status backupFits(const ProxyBackup& b) {
  const size_t size = encodeBackup(b).size();
  if (size <= kMaxBackupSize) return {};
  return Error(
      fmt::format("不走代理的列表太长：备份会有 {} 字节，最多 {} 字节", size, kMaxBackupSize));
}

Status writeBackup(const std::string& path, const ProxyBackup& b) {
  if (Status st = backupFits(b); !st) return st;
  if (Status st = makeDirs(parentDir(path)); !st) return st;
  return writeFileAtomic(path, encodeBackup(b));
}

Result<BackupFile> inspectBackup(const std::string& path, bool helpersOwn) {
  BackupFile f;
  auto info = statPath(path);
  if (!info) {
    if (isNotFound(info.error())) return f;
    return info.error();
  }
  // What is no backup at all: the helper's own broken record in its own
  // folder, somebody else's file anywhere else.
  auto notABackup = [&](Error why) {
    if (helpersOwn) {
      f.kind = BackupKind::Corrupt;
      f.why = std::move(why);
    } else {
      f.kind = BackupKind::Foreign;
    }
    return f;
  };
  const Error tooBig(fmt::format("比备份能有的 {} 字节大", kMaxBackupSize));
  if (info->directory) {
    f.kind = BackupKind::Foreign;
    return f;
  }
  if (info->size > kMaxBackupSize) return notABackup(tooBig);
  auto text = readFile(path);
  if (!text) return text.error();
  if (text->size() > kMaxBackupSize) return notABackup(tooBig);
  auto doc = json::parse(*text);
  if (!doc) return notABackup(doc.error());
  if (!doc->isObject()) return notABackup(Error("不是 JSON 对象"));
  const auto& members = doc->members();
  if (std::none_of(members.begin(), members.end(),
                   [](const auto& m) { return isBackupMember(m.first); }))
    return notABackup(Error("没有备份的内容"));
  auto rec = decodeBackup(*text);
  if (!rec) {
    f.kind = BackupKind::Corrupt;
    f.why = rec.error();
    return f;
  }
  f.kind = BackupKind::Valid;
  f.record = std::move(*rec);
  f.text = std::move(*text);
  return f;
}

Error foreignBackupError(const std::string& path) {
  return Error(fmt::format("{} 不是代理设置的备份，不碰它", path));
}

std::optional<std::string> proxyHost(std::string_view host) {
  std::string_view bare = host;
  const bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  if (auto ip = parseIp(bare)) {
    if (ip->v4) return bracketed ? std::nullopt : std::optional<std::string>(bare);
    return "[" + std::string(bare) + "]";
  }
  if (bracketed || host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

// ---- Enable, restore, ours ----

Result<ProxyBackup> EnableProxy(ProxyStore& store, const BackupPlace& place, std::string_view host,
                                int64_t port, const std::vector<std::string>& bypass,
                                const Sink& warn) {
  const std::string& backupPath = place.path;
  auto now = store.QueryProxy();
  if (!now) return now.error();

  ProxySettings ours;
  ours.flags = kProxyTypeDirect | kProxyTypeProxy;
  ours.server = fmt::format("{}:{}", host, port);
  ours.bypass = WinBypass(bypass);

  auto old = inspectBackup(backupPath, place.helpersOwn);
  if (!old) return old.error().wrap("记不下原来的设置：");
  if (old->kind == BackupKind::Foreign) return foreignBackupError(backupPath);

  // While the proxy in force is already ours (an earlier set, perhaps with
  // another port), the recorded original is the user's; the settings in
  // force are not. Without a record, settings that look like ours are no
  // original either: putting them back would leave the user on a port
  // nobody serves, so the user gets no proxy instead. Nor is a recorded
  // original that is itself the helper's proxy (an older version's record).
  auto helpers = [&](const ProxySettings& s) {
    return isOurs(ours, s) || (old->kind == BackupKind::Valid && isOurs(old->record.ours, s));
  };
  ProxySettings original = *now;
  bool unknown = false;
  if (old->kind == BackupKind::Valid && helpers(*now)) {
    original = old->record.original;
    unknown = helpers(original);
  } else {
    unknown = helpers(*now) || looksOurs(*now, ours.bypass, place.entry);
  }
  if (unknown) original = ProxySettings{kProxyTypeDirect, "", "", ""};

  ProxyBackup rec;
  rec.savedAt = rfc3339Local(std::chrono::system_clock::now());
  rec.original = std::move(original);
  rec.ours = std::move(ours);
  // Refused before anything moves: a record restore could not read would
  // leave the user on this proxy for good.
  if (Status st = backupFits(rec); !st) return st.error();

  if (old->kind == BackupKind::Corrupt) {
    auto aside = keepCorrupt(backupPath, *old->why);
    if (!aside) return aside.error();
    warn(keptText(*aside, *old->why) + "\n");
  }
  if (unknown) warn("原来的设置不知道了，恢复时关掉代理\n");
  if (Status st = writeBackup(backupPath, rec); !st) return st.error().wrap("记不下原来的设置：");

  const Status set = store.SetProxy(rec.ours.flags, rec.ours.server, rec.ours.bypass, "");
  auto back = store.QueryProxy();
  // What cannot be read back may be ours: the record stays, it names the
  // user's settings either way.
  if (!back) return set ? back.error() : set.error();
  if (isOurs(rec.ours, *back)) {
    if (!set) return set.error();
    return rec;
  }
  // Not ours in force: the settings as they were, and the record as it was,
  // so that it still speaks of what is in force.
  Status undo;
  if (set) undo = store.SetProxy(now->flags, now->server, now->bypass, now->autoConfigURL);
  Status undoFile = old->kind == BackupKind::Valid ? writeFileAtomic(backupPath, old->text)
                                                   : removeFile(backupPath);
  if (!set) return set.error();
  std::string msg =
      fmt::format("写进去的代理读回来是「{}」，不是 {}", back->String(), rec.ours.server);
  if (!undo) return Error(msg + "，也改不回去：" + undo.error().message());
  if (!undoFile) return Error(msg + "，改回去了，但备份没能还原：" + undoFile.error().message());
  return Error(msg + "，已经改回去了");
}

RestoreOutcome RestoreProxy(ProxyStore& store, const BackupPlace& place, const Sink& warn) {
  const std::string& backupPath = place.path;
  auto file = inspectBackup(backupPath, place.helpersOwn);
  if (!file) return {false, file.error(), {}};
  if (file->kind == BackupKind::Missing) return {};
  auto now = store.QueryProxy();
  if (!now) return {false, now.error(), {}};

  const RestoreAction action = restoreAction(*file, *now, place.entry);
  if (action == RestoreAction::Refuse) return {false, foreignBackupError(backupPath), {}};
  if (file->kind == BackupKind::Corrupt) {
    auto aside = keepCorrupt(backupPath, *file->why);
    if (!aside) return {false, aside.error(), {}};
    warn(keptText(*aside, *file->why) + "\n");
  }
  if (action == RestoreAction::SwitchOff) {
    // The helper's server and bypass list go with it, the user's script
    // and detection stay; a file of somebody else's stays as it is.
    if (Status st = store.SetProxy(now->flags & ~kProxyTypeProxy, "", "", now->autoConfigURL); !st)
      return {false, st, {}};
    if (file->kind == BackupKind::Foreign)
      warn(foreignBackupError(backupPath).message() + "；" + std::string(kSwitchedOff) + "\n");
    else
      warn(std::string(kSwitchedOff) + "\n");
    return {true, {}, {}};
  }
  if (file->kind == BackupKind::Corrupt) return {};

  const ProxyBackup& rec = file->record;
  const bool restored = action == RestoreAction::PutBack;
  if (restored) {
    const ProxySettings& o = rec.original;
    if (Status st = store.SetProxy(o.flags, o.server, o.bypass, o.autoConfigURL); !st)
      return {false, st, {}};
  }
  // Gone also when nothing was put back: the settings in force are no
  // longer the helper's, so the record has nothing left to prove.
  RestoreOutcome out{restored, {}, {}};
  if (Status st = removeFile(backupPath); !st) out.notRemoved = st.error();
  return out;
}

Result<ProxyState> ProxyIsOurs(ProxyStore& store, const BackupPlace& place) {
  auto now = store.QueryProxy();
  if (!now) return now.error();
  ProxyState s;
  s.now = std::move(*now);
  if (auto f = inspectBackup(place.path, place.helpersOwn))
    s.ours = restores(restoreAction(*f, s.now, place.entry));
  return s;
}

// ---- Bypass list ----

std::vector<std::string> cidrWildcards(std::array<uint8_t, 4> addr, int bits) {
  if (bits < 0 || bits > 32) return {};
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  uint32_t v = uint32_t(addr[0]) << 24 | uint32_t(addr[1]) << 16 | uint32_t(addr[2]) << 8 | addr[3];
  v &= mask;
  for (size_t i = 0; i < 4; ++i) addr[i] = static_cast<uint8_t>(v >> (24 - 8 * i));

  if (bits % 8 == 0) return {wholeOctetPattern(addr, bits)};
  const int f = bits / 8;
  const int g = 8 * (f + 1);
  const int count = 1 << (g - bits);
  std::vector<std::string> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    std::array<uint8_t, 4> a = addr;
    a[size_t(f)] = static_cast<uint8_t>(a[size_t(f)] + i);
    out.push_back(wholeOctetPattern(a, g));
  }
  return out;
}

std::string WinBypass(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string p) {
    if (p.empty() || !seen.insert(normKey(p)).second) return;
    out.push_back(std::move(p));
  };
  for (const std::string& raw : entries) {
    const std::string_view e = trimSpace(raw);
    if (e.empty()) continue;
    if (auto p = parseV4Prefix(e)) {
      for (std::string& w : cidrWildcards(p->addr, p->bits)) add(std::move(w));
      continue;
    }
    if (e.find('/') != std::string_view::npos) continue;  // IPv6 or no prefix at all
    std::string_view bare = e;
    while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
    while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
    auto ip = parseAddrDropZone(bare);
    if (!ip || ip->v4 || ip->isV4Mapped())
      add(std::string(e));
    else
      add("[" + formatV6(*ip) + "]");
  }
  add("<local>");
  std::string text;
  for (const std::string& p : out) {
    if (!text.empty()) text += ';';
    text += p;
  }
  return text;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) end = text.size();
    if (std::string_view piece = trimSpace(text.substr(start, end - start)); !piece.empty())
      out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::string restoreAtLogonCommand(std::string_view exePath, std::string_view backupPath) {
  // A Windows path holds no quote and a program's none ends in a
  // separator: in quotes it always reads back whole.
  return "\"" + std::string(exePath) + "\" sysproxy restore --backup " + quoteArg(backupPath);
}

std::optional<std::string> restoreEntryBackup(std::string_view entry,
                                              std::string_view defaultPath) {
  // The program: in quotes, as set writes it.
  entry = trimSpace(entry);
  if (!entry.starts_with('"')) return std::nullopt;
  const size_t close = entry.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string> args = splitArgs(entry.substr(close + 1));
  if (args.size() == 2 && args[0] == "sysproxy" && args[1] == "restore")
    return std::string(defaultPath);
  if (args.size() == 4 && args[0] == "sysproxy" && args[1] == "restore" && args[2] == "--backup")
    return args[3];
  return std::nullopt;
}

bool entryNamesBackup(std::string_view entry, std::string_view path, std::string_view defaultPath) {
  auto named = restoreEntryBackup(entry, defaultPath);
  return named && !path.empty() && equalFold(*named, path);
}

}  // namespace kh
