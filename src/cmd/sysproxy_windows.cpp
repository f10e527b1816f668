// sysproxy: the App switches the logged-on user's system proxy to its local
// port and back, with a guard for when the App dies and a restore at the
// next logon for when nothing else ran.
#include "cmd/sysproxy_windows.h"

#include <fmt/format.h>
#include <windows.h>

#include <cstdint>
#include <map>

#include "base/files.h"
#include "base/goquote.h"
#include "base/options.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "cmd/commands.h"
#include "cmd/sysproxy.h"
#include "winsys/known_paths.h"
#include "winsys/proc.h"
#include "winsys/registry.h"
#include "winsys/wininet.h"

namespace kh {
namespace {

constexpr std::string_view kSubcommandHint = "sysproxy 后面要写 set / restore / status / guard";
constexpr std::string_view kRestoreValue = "KestruneProxyRestore";

// Keyed results: printJSON writes the members sorted by name.
using Members = std::map<std::string, json::Value>;

Status printMembers(Streams& io, const Members& m) {
  json::Writer w;
  w.sortedObject(m, [](json::Writer& wr, const json::Value& v) { wr.value(v); });
  return printResult(io, w);
}

void warn(Streams& io, std::string_view lead, const Error& e) {
  io.err(std::string(lead) + " " + e.message() + "\n");
}

void rememberRestoreAtLogon(Streams& io, const std::string& backupPath) {
  constexpr std::string_view lead = "记不下登录时恢复：";
  auto exe = winsys::ExePath();
  if (!exe) return warn(io, lead, exe.error());
  const std::string cmd = restoreAtLogonCommand(*exe, backupPath);
  if (Status st = winsys::SetRunOnce(kRestoreValue, cmd); !st) warn(io, lead, st.error());
}

void forgetRestoreAtLogon(Streams& io) {
  if (Status st = winsys::DeleteRunOnce(kRestoreValue); !st)
    warn(io, "删不掉登录时恢复那条：", st.error());
}

// Where the backup lies, and whether set's restore-at-logon entry for it is
// still there; set, restore and guard read it under the lock, as everything
// else their decision rests on.
BackupPlace placeOf(const std::string& backup) {
  const std::string defaultPath = winsys::DefaultProxyBackupPath();
  BackupPlace place;
  place.path = backup;
  place.helpersOwn = !defaultPath.empty() && equalFold(backup, defaultPath);
  auto entry = winsys::RunOnceCommand(kRestoreValue);
  place.entry = entry && entryNamesBackup(*entry, backup, defaultPath);
  return place;
}

Status sysproxySet(Streams& io, const OptionSet& opts, const std::string& backup, ProxyStore& store,
                   const SysproxyWaits& waits) {
  const int64_t port = opts.getInt("port");
  if (port < 1 || port > 65535) return Error("要写 --port");
  // Only what reads back as the same server text can later be told ours.
  auto host = proxyHost(opts.getString("host"));
  if (!host) return Error("--host 不对：" + goQuote(opts.getString("host")));
  auto lock = winsys::LockProxy(waits.lock);
  if (!lock) return lock.error();
  auto rec =
      EnableProxy(store, placeOf(backup), *host, port, splitList(opts.getString("bypass")), io.err);
  if (!rec) return rec.error();
  rememberRestoreAtLogon(io, backup);
  lock->reset();
  return printMembers(io, {{"ok", json::Value::makeBool(true)},
                           {"active", json::Value::makeBool(true)},
                           {"server", json::Value::makeString(rec->ours.server)},
                           {"bypass", json::Value::makeString(rec->ours.bypass)},
                           {"original", json::Value::makeString(rec->original.String())}});
}

// The settings were put back (or had nothing of ours left); a backup that
// stayed behind is worth a line, not a failure.
void warnNotRemoved(Streams& io, const RestoreOutcome& r) {
  if (r.notRemoved) warn(io, "删不掉备份：", *r.notRemoved);
}

Status sysproxyGuard(Streams& io, const OptionSet& opts, const std::string& backup,
                     ProxyStore& store, const SysproxyWaits& waits) {
  const int64_t pid = opts.getInt("pid");
  if (pid < 1) return Error("要写 --pid");
  // Its own end is one it would wait for forever.
  if (pid == GetCurrentProcessId()) return Error("不能看着自己");
  // A pid beyond the int range names no process anyone could have started.
  if (pid <= INT32_MAX)
    if (Status st = winsys::WaitProcessExit(static_cast<int>(pid)); !st)
      return st.error().wrapAs(fmt::format("看不了进程 {}：{}", pid, st.error().message()));
  // The App is gone: nobody waits for this answer, and a user left on its
  // proxy would be worse than a late restore.
  auto lock = winsys::LockProxy(waits.guardLock, [&] {
    io.err(fmt::format("另一个 sysproxy 在改代理设置，等它改完再恢复（最多等 {}）\n",
                       durationText(waits.guardLock)));
  });
  if (!lock) return lock.error();
  RestoreOutcome r = RestoreProxy(store, placeOf(backup), io.err);
  if (!r.status) return r.status;
  forgetRestoreAtLogon(io);
  lock->reset();
  warnNotRemoved(io, r);
  return printMembers(
      io, {{"ok", json::Value::makeBool(true)}, {"restored", json::Value::makeBool(r.restored)}});
}

Status sysproxyStatus(Streams& io, const std::string& backup, ProxyStore& store) {
  auto state = ProxyIsOurs(store, placeOf(backup));
  if (!state) return state.error();
  const ProxySettings& now = state->now;
  auto entry = winsys::RunOnceCommand(kRestoreValue);
  return printMembers(io, {{"ok", json::Value::makeBool(true)},
                           {"active", json::Value::makeBool(state->ours)},
                           {"manual_proxy", json::Value::makeBool(now.ManualProxy())},
                           {"server", json::Value::makeString(now.server)},
                           {"bypass", json::Value::makeString(now.bypass)},
                           {"auto_config_url", json::Value::makeString(now.autoConfigURL)},
                           {"flags", json::Value::makeInteger(now.flags)},
                           {"backup", json::Value::makeBool(pathExists(backup))},
                           {"restore_at_logon", json::Value::makeString(entry ? *entry : "")},
                           {"now", json::Value::makeString(now.String())}});
}

Status sysproxyRestore(Streams& io, const std::string& backup, ProxyStore& store,
                       const SysproxyWaits& waits) {
  auto lock = winsys::LockProxy(waits.lock);
  if (!lock) return lock.error();
  RestoreOutcome r = RestoreProxy(store, placeOf(backup), io.err);
  if (!r.status) return r.status;
  forgetRestoreAtLogon(io);
  auto now = store.QueryProxy();
  lock->reset();
  warnNotRemoved(io, r);
  return printMembers(
      io, {{"ok", json::Value::makeBool(true)},
           {"restored", json::Value::makeBool(r.restored)},
           {"now", json::Value::makeString(now ? now->String() : ProxySettings().String())}});
}

}  // namespace

Status sysproxyWith(const Args& args, Streams& io, const SysproxyWaits& waits) {
  if (args.empty()) return Error(std::string(kSubcommandHint));
  const std::string& word = args[0];
  OptionSet opts("sysproxy " + word, [&io](std::string_view text) { io.err(text); });
  opts.addString("backup", winsys::DefaultProxyBackupPath(), "原来的设置记在哪")
      .addString("host", "127.0.0.1", "代理地址")
      .addInt("port", 0, "代理端口")
      .addInt("pid", 0, "guard 看着的进程（设了代理的 App）")
      .addString("bypass", std::string(kDefaultBypassList),
                 "不走代理的（分号或逗号隔开，CIDR 会转成 WinINet 的通配写法）");
  if (Status st = opts.parseAll(Args(args.begin() + 1, args.end())); !st) return st;

  if (word != "set" && word != "guard" && word != "status" && word != "restore")
    return Error(std::string(kSubcommandHint));

  // Absolute before anything is read, written or handed to the restore at
  // logon, which runs in another directory.
  const std::string& given = opts.getString("backup");
  if (given.empty())
    return Error(opts.isSet("backup") ? "--backup 是空的"
                                      : "不知道这个用户的本地应用数据目录，要写 --backup");
  auto backup = winsys::FullPath(given);
  if (!backup) return backup.error().wrap("--backup 不对：");

  winsys::WinInetProxy store;
  if (word == "set") return sysproxySet(io, opts, *backup, store, waits);
  if (word == "guard") return sysproxyGuard(io, opts, *backup, store, waits);
  if (word == "status") return sysproxyStatus(io, *backup, store);
  return sysproxyRestore(io, *backup, store, waits);
}

Status winSysproxy(std::string_view, const Args& args, Streams& io) {
  return sysproxyWith(args, io, SysproxyWaits{});
}

}  // namespace kh
