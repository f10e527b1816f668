// The user's system proxy as the sysproxy command sees it: snapshots of the
// per-connection settings, the backup of the user's own settings, and the
// one rule that the helper only restores what it can prove it set. The
// settings themselves are reached through ProxyStore (WinINet in the
// program, memory in tests).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/output.h"
#include "base/proxy_settings.h"
#include "base/result.h"

namespace kh {

// What set leaves out of the proxy when it is given no list.
inline constexpr std::string_view kDefaultBypassList =
    "localhost;127.0.0.1;::1;*.local;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;169.254.0.0/16";

// Whether the settings in force carry the recorded (our) proxy server. Only
// the server counts: the user may have touched the bypass list or the
// script without taking the proxy back.
bool isOurs(const ProxySettings& recorded, const ProxySettings& inForce);

// The backup file's content.
struct ProxyBackup {
  std::string savedAt;     // RFC 3339, local offset, whole seconds
  ProxySettings original;  // the user's own settings, to be put back
  ProxySettings ours;      // what the helper applied

  bool operator==(const ProxyBackup&) const = default;
};

// Whether settings in force are the helper's by their look alone: the
// server about to be set, or a loopback server with a bypass list the
// helper writes (this one or the default one).
bool looksOurs(const ProxySettings& inForce, const ProxySettings& ours);

// The file's bytes: two-space indented JSON and a line feed.
std::string encodeBackup(const ProxyBackup& b);
// Any JSON object with the record's members; unknown members are ignored.
Result<ProxyBackup> decodeBackup(std::string_view text);

Result<ProxyBackup> readBackup(const std::string& path);

// A backup is never larger; a bigger file is somebody else's.
inline constexpr uint64_t kMaxBackupSize = uint64_t{64} * 1024;

// What lies at a backup path. Only a JSON object made of the record's
// members is the helper's to change: a corrupt one (the right members, the
// wrong values) is kept aside, anything else is left alone.
enum class BackupKind { Missing, Valid, Corrupt, Foreign };
struct BackupFile {
  BackupKind kind = BackupKind::Missing;
  ProxyBackup record;        // Valid
  std::string text;          // Valid: the bytes read, to put back
  std::optional<Error> why;  // Corrupt: the decoder's error
};
// Fails only when the path cannot be examined or read.
Result<BackupFile> inspectBackup(const std::string& path);
// Creates the folders and replaces path in one step (writeFileAtomic).
Status writeBackup(const std::string& path, const ProxyBackup& b);

// The host as it goes before ":port" in the server text: an IPv4 literal,
// an IPv6 literal (in brackets, given with or without), or a host name of
// ASCII letters, digits, "-" and "." of at most 253 bytes. nullopt for
// anything else.
std::optional<std::string> proxyHost(std::string_view host);

// Points the proxy at host:port (host as proxyHost gives it) and records the
// user's own settings first. A backup that cannot be written leaves the
// settings as they were; settings that do not read back as ours are put
// back, and so is the backup. Notes (a corrupt backup kept aside, an
// original that is not known) go to warn, one line each.
Result<ProxyBackup> EnableProxy(ProxyStore& store, const std::string& backupPath,
                                std::string_view host, int64_t port,
                                const std::vector<std::string>& bypass, const Sink& warn = {});

struct RestoreOutcome {
  bool restored = false;  // the user's own settings were put back
  Status status;          // the restore failed; the backup stayed
  // The backup could not be removed after all went well.
  std::optional<Error> notRemoved;
};
// Puts the user's settings back while the proxy in force is still ours, and
// forgets the backup either way.
RestoreOutcome RestoreProxy(ProxyStore& store, const std::string& backupPath);

// "%s 不是代理设置的备份，不碰它"
Error foreignBackupError(const std::string& path);

struct ProxyState {
  bool ours = false;
  ProxySettings now;
};
Result<ProxyState> ProxyIsOurs(ProxyStore& store, const std::string& backupPath);

// The WinINet bypass text for the entries: IPv4 prefixes as wildcards, IPv6
// addresses bracketed, IPv6 prefixes dropped, duplicates (any case) once,
// "<local>" at the end.
std::string WinBypass(const std::vector<std::string>& entries);

// The WinINet patterns that cover an IPv4 prefix ("*", "10.*",
// "192.168.1.*", a plain address, or one pattern per /8, /16, /24 or /32
// inside it). Host bits are ignored.
std::vector<std::string> cidrWildcards(std::array<uint8_t, 4> addr, int bits);

// Entries separated by ";" or ",", trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view text);

// The command line that restores at the next logon: the program in quotes,
// then the arguments in the standard quoting; --backup only when the path
// is not the default one.
std::string restoreAtLogonCommand(std::string_view exePath, std::string_view backupPath,
                                  std::string_view defaultBackupPath);

}  // namespace kh
