// The sysproxy command through the real program, against the prefix's own
// WinINet settings. Under Wine only the on/off state and the server are
// kept (bypass and script are not, and the dialog's flags option fails),
// so the rule "restore only what we set" is shown on those two; the rest
// is covered by the unit tests' in-memory store.
#include <gtest/gtest.h>
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cmdline.h"
#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/sysproxy.h"
#include "cmd/sysproxy_windows.h"
#include "run_exe.h"
#include "test_locks.h"
#include "winsys/autostart.h"
#include "winsys/known_paths.h"
#include "winsys/wininet.h"
#include "winsys_fixture.h"

namespace khtest {
namespace {

const wchar_t kInetKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kRunOnceKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const wchar_t kRestoreValue[] = L"KestruneProxyRestore";

// The pid of a process that ran and ended (0 when none could be run).
DWORD endedPid() {
  DWORD pid = 0;
  kh::winsys::Handle p = startProcess(helperExe(), {L"version"}, nullptr, nullptr, &pid);
  if (!p.valid() || WaitForSingleObject(p.get(), 30000) != WAIT_OBJECT_0) return 0;
  return pid;
}

// The per-user proxy lock, held by this process as another sysproxy
// would hold it (invalid when it cannot be taken at once).
kh::winsys::Handle holdProxyLock() {
  kh::winsys::Handle held(
      CreateMutexW(nullptr, FALSE, toWide(kh::winsys::ProxyLockName()).c_str()));
  if (held.valid() && WaitForSingleObject(held.get(), 0) != WAIT_OBJECT_0) held.reset();
  return held;
}

const std::string kDefaultBypass =
    "localhost;127.0.0.1;[::1];*.local;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;"
    "172.21.*;172.22.*;172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;"
    "172.31.*;192.168.*;169.254.*;\\u003clocal\\u003e";

std::optional<DWORD> regDword(const wchar_t* key, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

std::optional<std::string> regString(const wchar_t* key, const wchar_t* name) {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, buf,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return fromWide(buf);
}

// Puts a value back as it was, or removes it when there was none.
void putDword(const wchar_t* key, const wchar_t* name, std::optional<DWORD> v) {
  if (v) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &*v, sizeof *v);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
  }
}
void putString(const wchar_t* key, const wchar_t* name, const std::optional<std::string>& v) {
  if (v) {
    const std::wstring w = toWide(*v);
    RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, w.c_str(),
                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
  }
}

// The user's proxy as the Internet Settings key holds it.
struct UserProxy {
  std::optional<DWORD> enable;
  std::optional<std::string> server;
  static UserProxy read() {
    return {regDword(kInetKey, L"ProxyEnable"), regString(kInetKey, L"ProxyServer")};
  }
  void write() const {
    putDword(kInetKey, L"ProxyEnable", enable);
    putString(kInetKey, L"ProxyServer", server);
  }
};

// Ends a started process when the test leaves, however it leaves, so
// nothing of it acts on the settings after the next test took over.
struct KillOnExit {
  HANDLE h;
  ~KillOnExit() {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 10000);
  }
};

// One parsed JSON line of the program.
struct Answer {
  kh::json::Value v;
  std::string line;
  const kh::json::Value* operator[](std::string_view k) const { return v.find(k); }
  bool flag(std::string_view k) const {
    const auto* m = v.find(k);
    return m && m->boolValue();
  }
  std::string text(std::string_view k) const {
    const auto* m = v.find(k);
    return m ? m->stringValue() : "<missing>";
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& m : v.members()) out.push_back(m.first);
    return out;
  }
};

class SysproxyExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!requireLocks(kUserProxy, "changes the user's proxy settings")) GTEST_FAIL() << "not run";
    // The prefix has one user with one set of proxy settings and one RunOnce
    // key: these tests take turns.
    lock_.reset(CreateMutexW(nullptr, FALSE, L"Local\\kh-test-sysproxy"));
    ASSERT_TRUE(lock_.valid());
    const DWORD w = WaitForSingleObject(lock_.get(), 300000);
    ASSERT_TRUE(w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
    locked_ = true;

    saved_ = UserProxy::read();
    savedOverride_ = regString(kInetKey, L"ProxyOverride");
    savedRunOnce_ = regString(kRunOnceKey, kRestoreValue);
    savedLocal_ = envVar(L"LOCALAPPDATA");
    // The default backup file of the programs started here.
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(local_.path()).c_str());
    defaultBackup_ = local_ / "Kestrune\\sysproxy-backup.json";

    // The user's own settings: a proxy of their own, switched on.
    userOwn_.write();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, kRestoreValue);
  }

  void TearDown() override {
    if (!locked_) return;
    saved_.write();
    putString(kInetKey, L"ProxyOverride", savedOverride_);
    putString(kRunOnceKey, kRestoreValue, savedRunOnce_);
    SetEnvironmentVariableW(L"LOCALAPPDATA",
                            savedLocal_.empty() ? nullptr : toWide(savedLocal_).c_str());
    ReleaseMutex(lock_.get());
  }

  ExeRun run(const std::vector<std::string>& args) {
    std::vector<std::wstring> w{L"sysproxy"};
    for (const auto& a : args) w.push_back(toWide(a));
    return runExe(helperExe(), w);
  }

  // Runs the command, expects success and exactly one JSON line.
  Answer ok(const std::vector<std::string>& args) {
    ExeRun r = run(args);
    Answer a;
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.err, "");
    const size_t nl = r.out.find('\n');
    EXPECT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(nl + 1, r.out.size()) << "more than one line: " << r.out;
    a.line = r.out.substr(0, nl);
    auto v = kh::json::parse(a.line);
    EXPECT_TRUE(v) << a.line;
    if (v) a.v = *v;
    std::vector<std::string> sorted = a.keys();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(a.keys(), sorted) << a.line;
    return a;
  }

  // Runs the command and expects it to fail with this message.
  void fails(const std::vector<std::string>& args, const std::string& message) {
    ExeRun r = run(args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kestrune-helper: " + message + "\n"), std::string::npos) << r.err;
  }

  std::string exe() const { return fromWide(helperExe()); }
  std::optional<std::string> runOnce() const { return regString(kRunOnceKey, kRestoreValue); }
  // The restore-at-logon entry set writes for this backup.
  std::string entryFor(const std::string& backup) const {
    return "\"" + exe() + "\" sysproxy restore --backup " + kh::quoteArg(backup);
  }
  // The settings are the helper's own proxy on the given port.
  void expectOurs(int port) const {
    const UserProxy now = UserProxy::read();
    EXPECT_EQ(now.enable.value_or(99), 1u);
    EXPECT_EQ(now.server.value_or("<none>"), "127.0.0.1:" + std::to_string(port));
  }
  void expectUserOwn() const {
    const UserProxy now = UserProxy::read();
    EXPECT_EQ(now.enable.value_or(99), 1u);
    EXPECT_EQ(now.server.value_or("<none>"), *userOwn_.server);
  }

  kh::winsys::Handle lock_;
  bool locked_ = false;
  UserProxy saved_;
  std::optional<std::string> savedOverride_, savedRunOnce_;
  std::string savedLocal_;
  TempDir local_{"sysproxy"};
  std::string defaultBackup_;
  const UserProxy userOwn_{1, "user.proxy:3128"};
};
KH_SUITE_LOCKS(SysproxyExe, kUserProxy);

TEST_F(SysproxyExe, SetStatusRestore) {
  Answer set = ok({"set", "--port", "7890"});
  EXPECT_EQ(set.line,
            R"({"active":true,"bypass":")" + kDefaultBypass +
                R"(","ok":true,"original":"代理 user.proxy:3128","server":"127.0.0.1:7890"})");
  expectOurs(7890);
  EXPECT_TRUE(exists(defaultBackup_));
  EXPECT_EQ(runOnce().value_or("<none>"), entryFor(defaultBackup_));

  Answer st = ok({"status"});
  EXPECT_EQ(st.keys(),
            (std::vector<std::string>{"active", "auto_config_url", "backup", "bypass", "flags",
                                      "manual_proxy", "now", "ok", "restore_at_logon", "server"}));
  EXPECT_TRUE(st.flag("ok"));
  EXPECT_TRUE(st.flag("active"));
  EXPECT_TRUE(st.flag("manual_proxy"));
  EXPECT_TRUE(st.flag("backup"));
  EXPECT_EQ(st.text("server"), "127.0.0.1:7890");
  // Windows answers the direct bit that was set with the proxy; Wine keeps
  // only whether the proxy is on.
  EXPECT_EQ(st["flags"]->numberText(), underWine() ? "2" : "3");
  EXPECT_EQ(st.text("now"), "代理 127.0.0.1:7890");
  EXPECT_EQ(st.text("restore_at_logon"), entryFor(defaultBackup_));

  Answer r = ok({"restore"});
  EXPECT_EQ(r.line, R"({"now":"代理 user.proxy:3128","ok":true,"restored":true})");
  expectUserOwn();
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_FALSE(runOnce());

  // Nothing left to prove: a second restore changes nothing.
  r = ok({"restore"});
  EXPECT_EQ(r.line, R"({"now":"代理 user.proxy:3128","ok":true,"restored":false})");
  expectUserOwn();

  st = ok({"status"});
  EXPECT_FALSE(st.flag("active"));
  EXPECT_FALSE(st.flag("backup"));
  EXPECT_EQ(st.text("restore_at_logon"), "");
}

TEST_F(SysproxyExe, SecondSetKeepsTheUsersSettings) {
  ok({"set", "--port", "7890"});
  Answer again = ok({"set", "--port", "7891", "--bypass", "a.example, 10.0.0.0/8;;b"});
  EXPECT_EQ(again.text("original"), "代理 user.proxy:3128");
  EXPECT_EQ(again.text("bypass"), "a.example;10.*;b;<local>");
  expectOurs(7891);
  EXPECT_TRUE(ok({"restore"}).flag("restored"));
  expectUserOwn();
}

// Our proxy in force with no record of the user's settings (the backup
// was lost): it is not taken for the user's own, and restore switches the
// proxy off rather than leaving the user on a port nobody serves.
TEST_F(SysproxyExe, OurProxyIsNeverRecordedAsTheOriginal) {
  const UserProxy leftOver{1, "127.0.0.1:7890"};
  leftOver.write();
  ExeRun r = run({"set", "--port", "7890"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err, "原来的设置不知道了，恢复时关掉代理\n");
  EXPECT_NE(r.out.find(R"("original":"直连")"), std::string::npos) << r.out;
  expectOurs(7890);

  EXPECT_EQ(ok({"restore"}).line, R"({"now":"直连","ok":true,"restored":true})");
  EXPECT_EQ(UserProxy::read().enable.value_or(99), 0u);
  EXPECT_FALSE(exists(defaultBackup_));
}

TEST_F(SysproxyExe, HostForms) {
  struct Case {
    const char* host;
    const char* server;
  } cases[] = {
      {"::1", "[::1]:7890"},
      {"[::1]", "[::1]:7890"},
      {"localhost", "localhost:7890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ok({"set", "--port", "7890", "--host", c.host}).text("server"), c.server);
    EXPECT_EQ(UserProxy::read().server.value_or("<none>"), c.server);
    EXPECT_TRUE(ok({"status"}).flag("active"));
    EXPECT_TRUE(ok({"restore"}).flag("restored"));
    expectUserOwn();
  }
}

TEST_F(SysproxyExe, OwnBackupPath) {
  const std::string backup = local_ / "elsewhere\\b.json";
  Answer set = ok({"set", "--port=7890", "--backup", backup});
  EXPECT_TRUE(set.flag("active"));
  EXPECT_TRUE(exists(backup));
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_EQ(runOnce().value_or("<none>"), entryFor(backup));

  EXPECT_TRUE(ok({"status", "--backup", backup}).flag("backup"));
  // The default file knows nothing of it.
  EXPECT_FALSE(ok({"status"}).flag("active"));

  EXPECT_TRUE(ok({"restore", "--backup", backup}).flag("restored"));
  expectUserOwn();
  EXPECT_FALSE(exists(backup));
  EXPECT_FALSE(runOnce());
}

TEST_F(SysproxyExe, RestoreKeepsTheUsersChange) {
  struct Case {
    const char* what;
    UserProxy change;
  } cases[] = {
      {"switched off", {0, "127.0.0.1:7890"}},
      {"elsewhere", {1, "other.proxy:8080"}},
  };
  for (const auto& c : cases) {
    ok({"set", "--port", "7890"});
    c.change.write();
    Answer r = ok({"restore"});
    EXPECT_FALSE(r.flag("restored")) << c.what;
    const UserProxy now = UserProxy::read();
    EXPECT_EQ(now.enable, c.change.enable) << c.what;
    EXPECT_EQ(now.server, c.change.server) << c.what;
    EXPECT_FALSE(exists(defaultBackup_)) << c.what;
    EXPECT_FALSE(runOnce()) << c.what;
    userOwn_.write();
  }
}

TEST_F(SysproxyExe, GuardOfAnEndedProcessRestoresAtOnce) {
  ok({"set", "--port", "7890"});
  const DWORD pid = endedPid();
  ASSERT_NE(pid, 0u);
  Answer g = ok({"guard", "--pid", std::to_string(pid)});
  EXPECT_EQ(g.line, R"({"ok":true,"restored":true})");
  expectUserOwn();
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(ok({"guard", "--pid", std::to_string(pid)}).line, R"({"ok":true,"restored":false})");
}

TEST_F(SysproxyExe, GuardRestoresWhenTheWatchedProcessIsKilled) {
  ok({"set", "--port", "7890"});
  // Something that lives until it is killed: another guard, watching this
  // test and holding a backup path of its own.
  DWORD appPid = 0;
  kh::winsys::Handle app =
      startProcess(helperExe(),
                   {L"sysproxy", L"guard", L"--pid", std::to_wstring(GetCurrentProcessId()),
                    L"--backup", toWide(local_ / "unused.json")},
                   nullptr, nullptr, &appPid);
  ASSERT_TRUE(app.valid());
  KillOnExit appEnds{app.get()};

  TempDir out{"guard"};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  kh::winsys::Handle outFile(CreateFileW(toWide(out / "out.txt").c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(outFile.valid());
  kh::winsys::Handle guard =
      startProcess(helperExe(), {L"sysproxy", L"guard", L"--pid", std::to_wstring(appPid)},
                   outFile.get(), nullptr);
  ASSERT_TRUE(guard.valid());
  KillOnExit guardEnds{guard.get()};

  EXPECT_EQ(WaitForSingleObject(guard.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  expectOurs(7890);

  TerminateProcess(app.get(), 1);
  ASSERT_EQ(WaitForSingleObject(guard.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(guard.get(), &code);
  EXPECT_EQ(code, 0u);
  outFile.reset();
  EXPECT_EQ(readFile(out / "out.txt"), "{\"ok\":true,\"restored\":true}\n");
  expectUserOwn();
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_FALSE(runOnce());
}

// The App's set and the restore at logon run at the same moment, round
// after round. Whichever goes first, the other sees what it left: the
// user's own settings can always be put back.
TEST_F(SysproxyExe, SetAndRestoreTogetherKeepTheUsersSettings) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ok({"set", "--port", "7890"});
    const std::vector<std::vector<std::wstring>> together = {
        {L"sysproxy", L"set", L"--port", L"7891"}, {L"sysproxy", L"restore"}};
    std::vector<kh::winsys::Handle> procs;
    for (const auto& args : together)
      procs.push_back(startProcess(helperExe(), args, nullptr, nullptr));
    for (auto& p : procs) {
      ASSERT_TRUE(p.valid());
      ASSERT_EQ(WaitForSingleObject(p.get(), 60000), WAIT_OBJECT_0);
      DWORD code = 99;
      GetExitCodeProcess(p.get(), &code);
      EXPECT_EQ(code, 0u);
    }
    // Either the set came last (ours, with its backup and entry) or the
    // restore did (the user's, with neither).
    const UserProxy now = UserProxy::read();
    const bool oursNow = now.server == std::optional<std::string>("127.0.0.1:7891");
    if (!oursNow) expectUserOwn();
    EXPECT_EQ(exists(defaultBackup_), oursNow);
    EXPECT_EQ(runOnce().has_value(), oursNow);

    EXPECT_EQ(ok({"restore"}).flag("restored"), oursNow);
    expectUserOwn();
    EXPECT_FALSE(exists(defaultBackup_));
    EXPECT_FALSE(runOnce());
    if (HasFailure()) break;
  }
}

// What set writes, restore reads: a bypass list whose backup would not fit
// is refused before anything changes, and one that fits is put back.
TEST_F(SysproxyExe, BypassListThatWouldNotFitIsRefused) {
  auto prefixes = [](int last) {
    std::string list;
    for (int i = 11; i <= last; ++i) list += std::to_string(i) + ".0.0.0/17;";
    return list;
  };
  ExeRun r = run({"set", "--port", "7890", "--bypass", prefixes(70)});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("kestrune-helper: 不走代理的列表太长：备份会有 ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" 字节，最多 65536 字节\n"), std::string::npos) << r.err;
  expectUserOwn();
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_FALSE(runOnce());

  Answer set = ok({"set", "--port", "7890", "--bypass", prefixes(50)});
  EXPECT_GT(readFile(defaultBackup_).size(), 40000u);
  EXPECT_EQ(ok({"restore"}).line, R"({"now":"代理 user.proxy:3128","ok":true,"restored":true})");
  expectUserOwn();
}

TEST_F(SysproxyExe, BusyLockGivesUpWithAClearError) {
  kh::winsys::Handle held = holdProxyLock();
  ASSERT_TRUE(held.valid());
  const auto t0 = std::chrono::steady_clock::now();
  fails({"set", "--port", "7890"}, "另一个 sysproxy 还在改代理设置，等了 10s 也没等到，过会儿再试");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  ReleaseMutex(held.get());
  expectUserOwn();
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_FALSE(runOnce());
}

// The App died while another sysproxy held the lock for longer than the
// interactive wait: guard keeps waiting, says so once, and restores.
TEST_F(SysproxyExe, GuardOutlastsABusyLock) {
  ok({"set", "--port", "7890"});
  const DWORD pid = endedPid();
  ASSERT_NE(pid, 0u);
  kh::winsys::Handle held = holdProxyLock();
  ASSERT_TRUE(held.valid());

  TempDir out{"guard-busy"};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  kh::winsys::Handle outFile(CreateFileW(toWide(out / "out.txt").c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
  kh::winsys::Handle errFile(CreateFileW(toWide(out / "err.txt").c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(outFile.valid() && errFile.valid());
  kh::winsys::Handle guard =
      startProcess(helperExe(), {L"sysproxy", L"guard", L"--pid", std::to_wstring(pid)},
                   outFile.get(), errFile.get());
  ASSERT_TRUE(guard.valid());
  KillOnExit guardEnds{guard.get()};
  // Past the 10 s that set and restore wait.
  const bool gaveUp = WaitForSingleObject(guard.get(), 12000) == WAIT_OBJECT_0;
  ReleaseMutex(held.get());
  ASSERT_FALSE(gaveUp) << readFile(out / "err.txt");
  expectOurs(7890);
  ASSERT_EQ(WaitForSingleObject(guard.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(guard.get(), &code);
  EXPECT_EQ(code, 0u);
  outFile.reset();
  errFile.reset();
  EXPECT_EQ(readFile(out / "out.txt"), "{\"ok\":true,\"restored\":true}\n");
  EXPECT_EQ(readFile(out / "err.txt"),
            "另一个 sysproxy 在改代理设置，等它改完再恢复（最多等 10m0s）\n");
  expectUserOwn();
  EXPECT_FALSE(runOnce());
}

// guard's wait has a bound too; set and restore keep their short one.
TEST_F(SysproxyExe, GuardGivesUpAtItsBound) {
  ok({"set", "--port", "7890"});
  const DWORD pid = endedPid();
  ASSERT_NE(pid, 0u);
  kh::winsys::Handle held = holdProxyLock();
  ASSERT_TRUE(held.valid());
  struct Case {
    std::vector<std::string> args;
    std::string err, message;
  } cases[] = {
      {{"guard", "--pid", std::to_string(pid)},
       "另一个 sysproxy 在改代理设置，等它改完再恢复（最多等 1.5s）\n",
       "另一个 sysproxy 还在改代理设置，等了 1.5s 也没等到，过会儿再试"},
      {{"restore"}, "", "另一个 sysproxy 还在改代理设置，等了 500ms 也没等到，过会儿再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // In another thread: this one holds the lock.
    auto done = std::async(std::launch::async, [&] {
      std::string out, err;
      kh::Streams io{[&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; }};
      const auto t0 = std::chrono::steady_clock::now();
      kh::Status st = kh::sysproxyWith(
          c.args, io, {std::chrono::milliseconds(500), std::chrono::milliseconds(1500)});
      return std::make_tuple(std::move(st), out, err, std::chrono::steady_clock::now() - t0);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [st, out, err, took] = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
    EXPECT_GE(took, std::chrono::milliseconds(400));
  }
  ReleaseMutex(held.get());
  expectOurs(7890);
  EXPECT_TRUE(runOnce());
}

TEST_F(SysproxyExe, LockOfADeadHolderIsFree) {
  // A thread that ends while holding a mutex leaves it abandoned, exactly
  // as a killed process does.
  kh::winsys::Handle left;
  std::thread([&] {
    left.reset(CreateMutexW(nullptr, FALSE, toWide(kh::winsys::ProxyLockName()).c_str()));
    WaitForSingleObject(left.get(), 0);
  }).join();
  ASSERT_TRUE(left.valid());
  const auto t0 = std::chrono::steady_clock::now();
  ok({"set", "--port", "7890"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  expectOurs(7890);
  EXPECT_TRUE(ok({"restore"}).flag("restored"));
  expectUserOwn();
}

// The change is made, but an answer that does not arrive is a failure: the
// App must not take it for a success it never saw.
TEST_F(SysproxyExe, LostAnswerIsAFailure) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  kh::winsys::Handle reader, writer;
  ASSERT_TRUE(CreatePipe(reader.receive(), writer.receive(), &sa, 0));
  reader.reset();
  auto lost = [&](std::vector<std::wstring> args) {
    SCOPED_TRACE(fromWide(args[0]));
    args.insert(args.begin(), L"sysproxy");
    ExeRun r = runExeOutputTo(helperExe(), args, writer.get());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.err, "kestrune-helper: 结果没写出去：标准输出关了或写不进去\n");
  };
  lost({L"set", L"--port", L"7890"});
  expectOurs(7890);
  lost({L"status"});
  lost({L"restore"});
  expectUserOwn();

  const DWORD pid = endedPid();
  ASSERT_NE(pid, 0u);
  ok({"set", "--port", "7890"});
  lost({L"guard", L"--pid", std::to_wstring(pid)});
  expectUserOwn();
}

TEST_F(SysproxyExe, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"set"}, "要写 --port"},
      {{"set", "--port", "0"}, "要写 --port"},
      {{"set", "--port", "65536"}, "要写 --port"},
      {{"set", "--port", "-1"}, "要写 --port"},
      {{"set", "--port", "7890", "--host", "http=127.0.0.1"}, "--host 不对：\"http=127.0.0.1\""},
      {{"set", "--port", "7890", "--host", "127.0.0.1;evil"}, "--host 不对：\"127.0.0.1;evil\""},
      {{"set", "--port", "7890", "--host", "127.0.0.1:8080"}, "--host 不对：\"127.0.0.1:8080\""},
      {{"set", "--port", "7890", "--host", ""}, "--host 不对：\"\""},
      {{"set", "--port", "7890", "--host", "a b"}, "--host 不对：\"a b\""},
      {{"set", "--port", "7890", "--host", "a\nb"}, "--host 不对：\"a\\nb\""},
      {{"guard"}, "要写 --pid"},
      {{"guard", "--pid", "0"}, "要写 --pid"},
      {{"Set", "--port", "7890"}, "sysproxy 后面要写 set / restore / status / guard"},
      {{"unset"}, "sysproxy 后面要写 set / restore / status / guard"},
      {{}, "sysproxy 后面要写 set / restore / status / guard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fails(c.args, c.message);
    expectUserOwn();
    EXPECT_FALSE(exists(defaultBackup_));
    EXPECT_FALSE(runOnce());
  }
}

// Runs a whole command line in the given directory, as Windows runs a
// RunOnce entry at logon; the exit code.
DWORD runCommandLineIn(const std::string& commandLine, const std::string& dir) {
  std::wstring cmd = toWide(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      toWide(dir).c_str(), &si, &pi))
    return 9999;
  kh::winsys::Handle p(pi.hProcess), t(pi.hThread);
  if (WaitForSingleObject(p.get(), 30000) != WAIT_OBJECT_0) return 9998;
  DWORD code = 9997;
  GetExitCodeProcess(p.get(), &code);
  return code;
}

std::string fullPath(const std::string& p) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetFullPathNameW(toWide(p).c_str(), MAX_PATH, buf, nullptr);
  return fromWide(std::wstring(buf, n));
}

TEST_F(SysproxyExe, RelativeBackupIsMadeAbsolute) {
  const std::string rel = "kh-sysproxy-rel-" + std::to_string(GetCurrentProcessId()) + ".json";
  const std::string abs = fullPath(rel);
  Answer set = ok({"set", "--port", "7890", "--backup", rel});
  EXPECT_TRUE(set.flag("active"));
  EXPECT_TRUE(exists(abs));
  const std::string entry = runOnce().value_or("<none>");
  EXPECT_EQ(entry, entryFor(abs));
  // The restore at logon starts elsewhere and still finds it.
  TempDir elsewhere{"logon"};
  EXPECT_EQ(runCommandLineIn(entry, elsewhere.path()), 0u);
  expectUserOwn();
  EXPECT_FALSE(exists(abs));
  EXPECT_FALSE(runOnce());
}

// The logon may see another LOCALAPPDATA than the App did: the entry names
// the backup by its path, and an entry of an earlier version, without one,
// still restores the default backup.
TEST_F(SysproxyExe, LogonRestoreFindsTheBackup) {
  TempDir otherLocal{"logon-local"};
  struct Case {
    const char* what;
    bool oldEntry;
    std::string logonLocal;  // LOCALAPPDATA at the logon
  } cases[] = {
      {"another LOCALAPPDATA", false, otherLocal.path()},
      {"an entry without --backup", true, local_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ok({"set", "--port", "7890"});
    std::string entry = runOnce().value_or("<none>");
    EXPECT_EQ(entry, entryFor(defaultBackup_));
    if (c.oldEntry) {
      entry = "\"" + exe() + "\" sysproxy restore";
      putString(kRunOnceKey, kRestoreValue, entry);
    }
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(c.logonLocal).c_str());
    TempDir logonDir{"logon"};
    const DWORD code = runCommandLineIn(entry, logonDir.path());
    SetEnvironmentVariableW(L"LOCALAPPDATA", toWide(local_.path()).c_str());
    EXPECT_EQ(code, 0u);
    expectUserOwn();
    EXPECT_FALSE(exists(defaultBackup_));
    EXPECT_FALSE(runOnce());
  }
}

// The standard quoting survives the split Windows makes of the entry.
TEST(SysproxyPaths, RestoreEntrySplitsBackIntoItsArguments) {
  for (const std::string backup :
       {"C:\\b.json", "C:\\My Files\\b.json", "C:\\a b\\", "C:\\x\\\\", "C:\\tab\there"}) {
    const std::string cmd = kh::restoreAtLogonCommand("C:\\Program Files\\K\\kh.exe", backup);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(toWide(cmd).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < argc; ++i) got.push_back(fromWide(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(got, (std::vector<std::string>{"C:\\Program Files\\K\\kh.exe", "sysproxy", "restore",
                                             "--backup", backup}))
        << cmd;
    // The helper reads the entry back as Windows splits it.
    EXPECT_EQ(kh::restoreEntryBackup(cmd, "C:\\default.json").value_or("<none>"), backup) << cmd;
  }
}

TEST_F(SysproxyExe, SomebodyElsesFileIsNeverTouched) {
  const std::string notes = local_ / "notes.txt";
  const std::string config = local_ / "config.json";
  const std::string big = local_ / "big.json";
  const std::string folder = local_ / "folder";
  writeFile(notes, "my notes");
  writeFile(config, R"({"name":"x"})");
  // A backup's members, but more than a backup ever is.
  writeFile(big, R"({"ours":{"server":"127.0.0.1:7890"}})" + std::string(70000, ' '));
  ASSERT_TRUE(CreateDirectoryW(toWide(folder).c_str(), nullptr));
  for (const std::string& path : {notes, config, big, folder}) {
    SCOPED_TRACE(path);
    const std::string before = readFile(path);
    for (const char* word : {"set", "restore"}) {
      fails({word, "--port", "7890", "--backup", path}, path + " 不是代理设置的备份，不碰它");
      EXPECT_EQ(readFile(path), before);
      EXPECT_FALSE(temporaryLeft(path));
      expectUserOwn();
      EXPECT_FALSE(runOnce());
    }
  }
  EXPECT_TRUE(isDir(folder));
}

// A backup with the wrong values is kept aside, under a name no earlier one
// holds, wherever it lies; restore goes on as without a record, and the
// helper's proxy (set's entry is still there) is switched off rather than
// left in force.
TEST_F(SysproxyExe, CorruptBackupIsKeptAside) {
  const std::string elsewhere = local_ / "elsewhere\\b.json";
  const std::string corrupt = R"({"saved_at":"x","ours":{"flags":"3"}})";
  for (const std::string& backup : {defaultBackup_, elsewhere}) {
    SCOPED_TRACE(backup);
    ok({"set", "--port", "7890", "--backup", backup});
    writeFile(backup + ".corrupt", "an earlier one");
    writeFile(backup, corrupt);
    EXPECT_TRUE(ok({"status", "--backup", backup}).flag("active"));
    ExeRun r = run({"restore", "--backup", backup});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "{\"now\":\"直连\",\"ok\":true,\"restored\":true}\n");
    EXPECT_EQ(r.err.rfind("记录坏了，原样挪到 " + backup + ".corrupt.1：", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n原来的设置不知道了，关掉代理\n"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_FALSE(exists(backup));
    EXPECT_EQ(readFile(backup + ".corrupt"), "an earlier one");
    EXPECT_EQ(readFile(backup + ".corrupt.1"), corrupt);
    EXPECT_EQ(UserProxy::read().enable.value_or(99), 0u);
    EXPECT_FALSE(runOnce());
    EXPECT_FALSE(ok({"status", "--backup", backup}).flag("active"));
    userOwn_.write();
  }
}

// In the helper's own folder, what is no backup at all is the helper's own
// broken record: set and restore keep it aside (numbered, never deleted)
// and go on as without one; unknown members of a backup are read past.
TEST_F(SysproxyExe, BrokenRecordInItsOwnFolder) {
  ok({"set", "--port", "7890"});
  const std::string whole = readFile(defaultBackup_);
  ok({"restore"});
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut short", whole.substr(0, 60)},
      {"not json", "not json"},
      {"past the limit", whole + std::string(70000, ' ')},
  };
  int n = 0;  // .corrupt names taken so far
  auto aside = [&] {
    const std::string name = defaultBackup_ + ".corrupt" + (n ? "." + std::to_string(n) : "");
    ++n;
    return name;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // set over it: the user's own settings are the original.
    writeFile(defaultBackup_, c.text);
    std::string name = aside();
    ExeRun set = run({"set", "--port", "7890"});
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(set.exitCode, 0u) << set.err;
    EXPECT_NE(set.out.find(R"("original":"代理 user.proxy:3128")"), std::string::npos) << set.out;
    EXPECT_EQ(set.err.rfind("记录坏了，原样挪到 " + name + "：", 0), 0u) << set.err;
    EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << set.err;
    EXPECT_EQ(readFile(name), c.text);

    // Broken under the helper's proxy: restore switches it off.
    writeFile(defaultBackup_, c.text);
    name = aside();
    ExeRun restore = run({"restore"});
    ASSERT_TRUE(restore.ok);
    EXPECT_EQ(restore.exitCode, 0u) << restore.err;
    EXPECT_EQ(restore.out, "{\"now\":\"直连\",\"ok\":true,\"restored\":true}\n");
    EXPECT_EQ(restore.err.rfind("记录坏了，原样挪到 " + name + "：", 0), 0u) << restore.err;
    EXPECT_EQ(readFile(name), c.text);
    EXPECT_EQ(UserProxy::read().enable.value_or(99), 0u);
    EXPECT_FALSE(exists(defaultBackup_));
    EXPECT_FALSE(runOnce());
    userOwn_.write();
  }

  // A newer helper's record: read, and put back.
  ok({"set", "--port", "7890"});
  std::string newer = readFile(defaultBackup_);
  newer.insert(newer.find('{') + 1, "\n  \"version\": 2,");
  writeFile(defaultBackup_, newer);
  EXPECT_EQ(ok({"restore"}).line, R"({"now":"代理 user.proxy:3128","ok":true,"restored":true})");
  expectUserOwn();
}

// At a path of the App's choosing, a file that is not a backup stays as it
// is; but restore does not leave the user on the helper's proxy.
TEST_F(SysproxyExe, SomebodyElsesFileUnderOurProxy) {
  const std::string backup =
      "C:\\users\\Public\\kh-y-" + std::to_string(GetCurrentProcessId()) + ".json";
  ok({"set", "--port", "7890", "--backup", backup});
  const std::string cut = readFile(backup).substr(0, 30);
  writeFile(backup, cut);
  EXPECT_TRUE(ok({"status", "--backup", backup}).flag("active"));
  fails({"set", "--port", "7891", "--backup", backup}, backup + " 不是代理设置的备份，不碰它");
  expectOurs(7890);
  ExeRun r = run({"restore", "--backup", backup});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "{\"now\":\"直连\",\"ok\":true,\"restored\":true}\n");
  EXPECT_EQ(r.err, backup + " 不是代理设置的备份，不碰它；原来的设置不知道了，关掉代理\n");
  EXPECT_EQ(UserProxy::read().enable.value_or(99), 0u);
  EXPECT_EQ(readFile(backup), cut);
  EXPECT_FALSE(exists(backup + ".corrupt"));
  EXPECT_FALSE(runOnce());
  // Not ours any more: it is refused again, and nothing changes.
  userOwn_.write();
  fails({"restore", "--backup", backup}, backup + " 不是代理设置的备份，不碰它");
  expectUserOwn();
  DeleteFileW(toWide(backup).c_str());
}

// Wine keeps no bypass list, so only the restore-at-logon entry tells that
// a loopback proxy in force is the helper's: whatever became of the record,
// the next set never takes that proxy for the user's own.
TEST_F(SysproxyExe, OurProxyIsKnownByItsEntry) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    const char* restoreWord;  // run between, or nullptr
  } cases[] = {
      {"the record gone", [](const std::string& p) { DeleteFileW(toWide(p).c_str()); }, nullptr},
      {"a flag made a string, then restore",
       [](const std::string& p) {
         std::string t = readFile(p);
         const size_t at = t.find("\"flags\": 1");
         ASSERT_NE(at, std::string::npos) << t;
         t.replace(at, 10, "\"flags\": \"2\"");
         writeFile(p, t);
       },
       "restore"},
      {"a flag made a string, then set",
       [](const std::string& p) {
         std::string t = readFile(p);
         t.replace(t.find("\"flags\": 1"), 10, "\"flags\": \"2\"");
         writeFile(p, t);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserProxy{0, std::nullopt}.write();
    ok({"set", "--port", "7890"});
    c.damage(defaultBackup_);
    if (c.restoreWord) run({c.restoreWord});
    ExeRun set = run({"set", "--port", "7891"});
    ASSERT_TRUE(set.ok);
    EXPECT_EQ(set.exitCode, 0u) << set.err;
    EXPECT_NE(set.out.find(R"("original":"直连")"), std::string::npos) << set.out;
    auto rec = kh::readBackup(defaultBackup_);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->original.server, "") << readFile(defaultBackup_);
    EXPECT_FALSE(rec->original.ManualProxy());
    EXPECT_EQ(ok({"restore"}).line, R"({"now":"直连","ok":true,"restored":true})");
    EXPECT_EQ(UserProxy::read().enable.value_or(99), 0u);
    for (const char* n : {".corrupt", ".corrupt.1"})
      DeleteFileW(toWide(defaultBackup_ + n).c_str());
  }
}

TEST_F(SysproxyExe, RestoredEvenWhenTheBackupCannotGo) {
  ok({"set", "--port", "7890"});
  ASSERT_TRUE(SetFileAttributesW(toWide(defaultBackup_).c_str(), FILE_ATTRIBUTE_READONLY));
  ExeRun r = run({"restore"});
  SetFileAttributesW(toWide(defaultBackup_).c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.out, "{\"now\":\"代理 user.proxy:3128\",\"ok\":true,\"restored\":true}\n");
  EXPECT_EQ(r.err.rfind("删不掉备份： ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  expectUserOwn();
  EXPECT_FALSE(runOnce());
}

TEST_F(SysproxyExe, FailedWritesLeaveNoTemporary) {
  const std::string file = local_ / "a-file";
  writeFile(file, "x");
  // A backup someone holds open for reading only: it reads, but nothing
  // can replace it.
  const std::string held = local_ / "held.json";
  ok({"set", "--port", "7890", "--backup", held});
  userOwn_.write();
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, kRestoreValue);
  kh::winsys::Handle reader(CreateFileW(toWide(held).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader.valid());
  struct Case {
    const char* what;
    std::string backup;
    std::string message;  // the error begins with it
  } cases[] = {
      {"empty", "", "--backup 是空的"},
      {"below a file", file + "\\sub\\b.json", "记不下原来的设置：mkdir "},
      {"held open", held, "记不下原来的设置：rename " + held + ".tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExeRun r = run({"set", "--port", "7891", "--backup", c.backup});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kestrune-helper: " + c.message, 0), 0u) << r.err;
    expectUserOwn();
    EXPECT_FALSE(runOnce());
    EXPECT_FALSE(temporaryLeft(c.backup));
  }
}

TEST_F(SysproxyExe, UnknownOptionShowsTheOptions) {
  ExeRun r = run({"set", "--prot", "7890"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage of sysproxy set:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("代理端口"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kestrune-helper: "), std::string::npos) << r.err;
  expectUserOwn();
}

// Every command but ctl takes options only: a word among them is refused
// as an unknown option is (the same lines with the parser's other message,
// the same status) before anything is done, and nothing after it is taken.
TEST_F(SysproxyExe, WordsThatAreNotOptionsAreRefused) {
  const std::string mine = local_ / "mine.json";
  const std::string runName = "KhTest-words-" + std::to_string(GetCurrentProcessId());
  struct Case {
    std::vector<std::string> words;  // the command and its options
    std::vector<std::string> after;  // what follows the stray word
  } cases[] = {
      {{"sysproxy", "set", "--port", "7890"}, {"--backup", mine, "--host", "127.0.0.2"}},
      {{"sysproxy", "set"}, {"--port", "7890"}},
      {{"sysproxy", "restore"}, {"words"}},
      {{"sysproxy", "status"}, {}},
      // A pid no process can have: a guard that went on would not wait.
      {{"sysproxy", "guard", "--pid", "4294967296"}, {}},
      {{"autostart", "on", "--name", runName, "--exe", "C:\\Kestrune\\Kestrune.exe"}, {}},
      {{"autostart", "off", "--name", runName}, {}},
      {{"autostart", "status"}, {}},
      {{"protect"}, {}},
      {{"unprotect"}, {}},
      {{"netwatch"}, {}},
      {{"netwatch", "--once"}, {}},
      {{"doctor"}, {"--json"}},
      {{"whoami"}, {}},
      {{"version"}, {}},
      {{"run", "--state", local_ / "state"}, {}},
      {{"install"}, {"--allow-session-user"}},
      {{"allow", "--sid", "S-1-5-21-1-2-3-1001"}, {}},
      {{"uninstall"}, {"words"}},
      {{"repair"}, {}},
  };
  const std::string unknown = "flag provided but not defined: -kh-nosuch";
  const std::string stray = "argument provided but not expected: \"oops\"";
  // run logs its clean-up before it reads its options: log lines, stamped
  // with the second, are left out.
  const std::regex logLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\n]*\n)");
  auto unlogged = [&](const std::string& text) { return std::regex_replace(text, logLine, ""); };
  auto replaced = [&](std::string text) {
    for (size_t at; (at = text.find(unknown)) != std::string::npos;)
      text.replace(at, unknown.size(), stray);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::vector<std::wstring> withOption, withWord;
    for (const auto& w : c.words) withOption.push_back(toWide(w));
    withWord = withOption;
    withOption.push_back(L"--kh-nosuch");
    withWord.push_back(L"oops");
    for (const auto& w : c.after) withWord.push_back(toWide(w));
    const ExeRun option = runExe(helperExe(), withOption);
    const ExeRun word = runExe(helperExe(), withWord);
    ASSERT_TRUE(option.ok && word.ok);
    EXPECT_NE(option.exitCode, 0u);
    EXPECT_EQ(unlogged(option.err).rfind(unknown + "\nUsage of ", 0), 0u) << option.err;
    EXPECT_EQ(word.exitCode, option.exitCode) << word.err;
    EXPECT_EQ(word.out, "");
    EXPECT_EQ(unlogged(word.err), replaced(unlogged(option.err)));
  }
  expectUserOwn();
  EXPECT_FALSE(runOnce());
  EXPECT_FALSE(exists(defaultBackup_));
  EXPECT_FALSE(exists(mine));
  EXPECT_FALSE(exists(local_ / "state"));
  EXPECT_FALSE(regString(toWide(kh::winsys::kRunKey).c_str(), toWide(runName).c_str()));
}
// The administrator's commands and repair's prompt, were they not refused.
KH_TEST_LOCKS(SysproxyExe, WordsThatAreNotOptionsAreRefused, kMachineNames | kAlone);

// The backup's temporary has a name of its own and is made new: a user's
// file of the old fixed name, or a link there to another of their files,
// is never written, renamed or deleted, by set or by restore; and a failed
// write leaves no temporary of any name.
TEST_F(SysproxyExe, NothingBesideTheBackupIsTouched) {
  const std::string dir = local_ / "mine";
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr));
  auto sorted = [](std::vector<std::string> n) {
    std::sort(n.begin(), n.end());
    return n;
  };
  auto names = [&] { return sorted(findNames(dir + "\\*")); };
  const std::string notes = dir + "\\notes.txt";
  writeFile(dir + "\\b.json.tmp", "mine");
  writeFile(notes, "my notes");
  UnixLink link(notes, dir + "\\c.json.tmp");
  ASSERT_TRUE(link.made());

  for (const char* backup : {"b.json", "c.json"}) {
    SCOPED_TRACE(backup);
    const std::string path = dir + "\\" + backup;
    ok({"set", "--port", "7890", "--backup", path});
    expectOurs(7890);
    EXPECT_EQ(readFile(dir + "\\b.json.tmp"), "mine");
    EXPECT_EQ(readFile(notes), "my notes");
    EXPECT_EQ(names(), sorted({"b.json.tmp", backup, "c.json.tmp", "notes.txt"}));
    EXPECT_EQ(ok({"restore", "--backup", path}).line,
              R"({"now":"代理 user.proxy:3128","ok":true,"restored":true})");
    expectUserOwn();
    EXPECT_EQ(readFile(dir + "\\b.json.tmp"), "mine");
    EXPECT_EQ(readFile(notes), "my notes");
    EXPECT_EQ(names(), (std::vector<std::string>{"b.json.tmp", "c.json.tmp", "notes.txt"}));
  }

  // A backup held open without delete sharing cannot be replaced: the
  // temporary written for it goes again.
  const std::string held = dir + "\\held.json";
  ok({"set", "--port", "7890", "--backup", held});
  userOwn_.write();
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunOnceKey, kRestoreValue);
  const std::vector<std::string> before = names();
  {
    kh::winsys::Handle reader(CreateFileW(toWide(held).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(reader.valid());
    ExeRun r = run({"set", "--port", "7891", "--backup", held});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.exitCode, 1u) << r.err;
  }
  EXPECT_EQ(names(), before);
  expectUserOwn();
}

TEST_F(SysproxyExe, NulRefusedBeforeAnythingChanges) {
  for (int which = 0; which < 3; ++which) {
    std::string texts[3] = {"127.0.0.1:1", "", ""};
    texts[which] += std::string("\0x", 2);
    kh::Status st = kh::winsys::SetProxy(3, texts[0], texts[1], texts[2]);
    EXPECT_FALSE(st) << which;
    expectUserOwn();
  }
}

// Waiting for its own end would never end. Only a process can name itself,
// so the command runs in this one.
TEST(SysproxyGuard, OwnProcessIsRefusedAtOnce) {
  struct Outcome {
    kh::Status st;
    std::string out, err;
  };
  auto done = std::make_shared<std::promise<Outcome>>();
  std::thread([done] {
    Outcome o;
    kh::Streams io{[&o](std::string_view s) { o.out += s; },
                   [&o](std::string_view s) { o.err += s; }};
    o.st =
        kh::winSysproxy("sysproxy", {"guard", "--pid", std::to_string(GetCurrentProcessId())}, io);
    done->set_value(std::move(o));
  }).detach();
  auto result = done->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "still waiting";
  Outcome o = result.get();
  ASSERT_FALSE(o.st);
  EXPECT_EQ(o.st.error().message(), "不能看着自己");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(SysproxyPaths, DefaultBackupPath) {
  const std::string saved = envVar(L"LOCALAPPDATA");
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\x\\");
  EXPECT_EQ(kh::winsys::DefaultProxyBackupPath(), "C:\\x\\Kestrune\\sysproxy-backup.json");
  // Without the variable: the folder the shell knows for it.
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  const std::string known = kh::winsys::UserCacheDir();
  EXPECT_NE(known, "");
  EXPECT_EQ(kh::winsys::DefaultProxyBackupPath(), known + "\\Kestrune\\sysproxy-backup.json");
  // Nor is a relative one: the restore at logon runs in another directory.
  for (const wchar_t* rel : {L"rel\\dir", L"C:rel", L"\\rooted"}) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", rel);
    EXPECT_EQ(kh::winsys::DefaultProxyBackupPath(), known + "\\Kestrune\\sysproxy-backup.json");
  }
  SetEnvironmentVariableW(L"LOCALAPPDATA", saved.empty() ? nullptr : toWide(saved).c_str());
}

}  // namespace
}  // namespace khtest
