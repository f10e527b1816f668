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

// The file's bytes: two-space indented JSON and a line feed.
std::string encodeBackup(const ProxyBackup& b);
// A JSON object with the record's members; unknown members are ignored, so
// that a newer helper's record still reads.
Result<ProxyBackup> decodeBackup(std::string_view text);

Result<ProxyBackup> readBackup(const std::string& path);

// A backup is never larger: set refuses a record that would be, and a
// bigger file is not one.
inline constexpr uint64_t kMaxBackupSize = uint64_t{64} * 1024;
// A record of more than kMaxBackupSize bytes: "不走代理的列表太长：…".
Status backupFits(const ProxyBackup& b);

// Where a backup lies, and what else tells of the helper's set.
struct BackupPlace {
  std::string path;  // absolute
  // The default file, in a folder nothing but the helper writes: whatever
  // lies there that is not a readable backup is the helper's own broken
  // record. Elsewhere such a file is somebody else's.
  bool helpersOwn = false;
  // The restore-at-logon entry that set writes for this backup is still
  // there: the helper's set has not been undone.
  bool entry = false;
};

// What lies at a backup path. A file that is no backup at all is Foreign
// (left alone) at a path of the App's choosing and Corrupt (kept aside) at
// the helper's own; a backup's members with the wrong values are Corrupt
// anywhere.
enum class BackupKind { Missing, Valid, Corrupt, Foreign };
struct BackupFile {
  BackupKind kind = BackupKind::Missing;
  ProxyBackup record;        // Valid
  std::string text;          // Valid: the bytes read, to put back
  std::optional<Error> why;  // Corrupt: what is wrong with it
};
// Only reads. Fails only when the path cannot be examined or read.
Result<BackupFile> inspectBackup(const std::string& path, bool helpersOwn);
// Creates the folders and replaces path in one step (writeFileAtomic);
// refuses a record that does not fit.
Status writeBackup(const std::string& path, const ProxyBackup& b);

// Whether settings in force are the helper's by their look alone, with no
// record to prove it: a loopback server with the restore-at-logon entry
// still there (WinINet does not always keep a bypass list), or with a
// bypass list the helper writes (the given one, when not empty, or the
// default one).
bool looksOurs(const ProxySettings& inForce, std::string_view bypass, bool entry);

// What a restore does, given what lies at the backup path and the settings
// in force. One rule for restore, guard, status and doctor.
enum class RestoreAction {
  Nothing,    // the proxy in force is not the helper's: left as it is
  PutBack,    // the recorded original goes back
  SwitchOff,  // the helper's proxy with no readable record: switched off
  Refuse,     // somebody else's file, and the proxy is not the helper's
};
RestoreAction restoreAction(const BackupFile& f, const ProxySettings& now, bool entry);
// PutBack and SwitchOff: a restore that happens.
inline bool restores(RestoreAction a) {
  return a == RestoreAction::PutBack || a == RestoreAction::SwitchOff;
}

// The backup a restore-at-logon command line restores: its --backup, or
// defaultPath for an entry without one (as earlier versions wrote);
// nullopt for a command that is no sysproxy restore.
std::optional<std::string> restoreEntryBackup(std::string_view entry, std::string_view defaultPath);
// Whether entry restores the backup at path (paths compared as Windows
// does, without regard to case).
bool entryNamesBackup(std::string_view entry, std::string_view path, std::string_view defaultPath);

// The host as it goes before ":port" in the server text: an IPv4 literal,
// an IPv6 literal (in brackets, given with or without), or a host name of
// ASCII letters, digits, "-" and "." of at most 253 bytes. nullopt for
// anything else.
std::optional<std::string> proxyHost(std::string_view host);

// Points the proxy at host:port (host as proxyHost gives it) and records the
// user's own settings first; the helper's own proxy is never recorded as
// them. A record that does not fit, or a backup that cannot be written,
// leaves everything as it was; settings that do not read back as ours are
// put back, and so is the backup. Notes (a corrupt backup kept aside, an
// original that is not known) go to warn, one line each.
Result<ProxyBackup> EnableProxy(ProxyStore& store, const BackupPlace& place, std::string_view host,
                                int64_t port, const std::vector<std::string>& bypass,
                                const Sink& warn = {});

struct RestoreOutcome {
  bool restored = false;  // the user's own settings were put back, or our proxy switched off
  Status status;          // the restore failed; the backup stayed
  // The backup could not be removed after all went well.
  std::optional<Error> notRemoved;
};
// Does what restoreAction says: puts the user's settings back while the
// proxy in force is still ours, forgets a backup of the helper's either
// way (a corrupt one kept aside), and never leaves the helper's proxy in
// force for want of a readable record. Notes go to warn, one line each.
RestoreOutcome RestoreProxy(ProxyStore& store, const BackupPlace& place, const Sink& warn = {});

// "%s 不是代理设置的备份，不碰它"
Error foreignBackupError(const std::string& path);

struct ProxyState {
  bool ours = false;  // a restore would restore
  ProxySettings now;
};
Result<ProxyState> ProxyIsOurs(ProxyStore& store, const BackupPlace& place);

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
// then the arguments in the standard quoting, the backup always by its
// path (the logon may see another LOCALAPPDATA than the App did).
std::string restoreAtLogonCommand(std::string_view exePath, std::string_view backupPath);

}  // namespace kh
