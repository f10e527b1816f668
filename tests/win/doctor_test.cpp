// doctor through the real program against the real service under Wine's
// service manager: one installation, then one situation after another, each
// checked by its verdicts and the fix of the check that fails. These tests
// use the machine's one service, pipe and data directory and the user's
// proxy settings, and hold both locks (test_locks.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/json.h"
#include "cmd/client.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "machine_fixture.h"
#include "pipe_fixture.h"
#include "program_dir.h"
#include "run_exe.h"
#include "test_locks.h"
#include "winsys/pipe.h"
#include "winsys/proc.h"
#include "winsys/service.h"
#include "winsys/wininet.h"
#include "winsys_fixture.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::ProgramDir;
using winsys::Handle;
using winsys::ScHandle;
using winsys::toWide;

const wchar_t kInetKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Seen {
  bool ok = false;
  std::string text, fix;
};

// The one JSON line by check id; empty when it is not that line.
std::map<std::string, Seen> parseReport(const std::string& out, bool& overall) {
  std::map<std::string, Seen> seen;
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return seen;
  auto doc = json::parse(out);
  if (!doc) return seen;
  const json::Value* checks = doc->find("checks");
  const json::Value* ok = doc->find("ok");
  if (!checks || !ok) return seen;
  overall = ok->boolValue();
  for (const json::Value& c : checks->items()) {
    Seen s;
    s.ok = c.find("ok") && c.find("ok")->boolValue();
    s.text = c.find("text") ? c.find("text")->stringValue() : "";
    s.fix = c.find("fix") ? c.find("fix")->stringValue() : "";
    seen[c.find("id") ? c.find("id")->stringValue() : "?"] = s;
  }
  return seen;
}

// A configuration the policy takes whose sing-box exits a moment after it
// is up, again and again; its last line is an error.
std::string crashingStart() {
  const std::string config =
      R"({"log":{"level":"info"},"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" +
      std::to_string(khtest::freePort()) + R"("}},"fake":{"exit_after_ms":400,"exit_code":1}})";
  return R"({"config":)" + config + R"(,"restart":{"max":10,"min_uptime_ms":100},"wait_ms":10000})";
}

std::optional<json::Value> status() {
  auto r = call(kDefaultPipeName, "status", std::nullopt, 10s);
  if (!r || !r->result) return std::nullopt;
  auto v = json::parse(*r->result);
  return v ? std::optional<json::Value>(std::move(*v)) : std::nullopt;
}

class DoctorExe : public khtest::MachineTest {
 protected:
  ProgramDir& prog_ = program("doctor", "Kestrune");
};
KH_SUITE_LOCKS(DoctorExe, khtest::kMachineNames | khtest::kUserProxy);

TEST_F(DoctorExe, Situations) {
  ExeRun r = prog_.run({"install"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);

  // The not-admitted caller: a process whose Administrators group is
  // deny-only, which the service identifies by its token (Wine has no
  // standard users, and the pipe's DACL is not enforced, so hello answers).
  Handle restricted = khtest::restrictedToken();
  ASSERT_TRUE(restricted.valid());
  std::unique_ptr<winsys::PipeListener> squatter;
  const std::string aside = prog_.singBox + ".aside";

  struct Row {
    const char* what;
    std::function<void()> arrange;
    // Verdicts in the report's order (service pipe version access singbox
    // core data_dir program_dir system_proxy network): P passes, F fails, S
    // is skipped, ? either. D is the data directory: it passes on Windows;
    // Wine turns the admin-only DACL that the service re-applies at every
    // start into Unix mode 775, which reads back as Everyone may list and
    // read, and the check says so.
    std::string verdicts;
    std::string failing;  // the check whose fix is checked
    std::vector<std::string> fix;
    std::function<void()> after;
    HANDLE token = nullptr;
    std::string text{};  // in the failing check's text
  } rows[] = {
      {"installed and running", {}, "PPPPPPDPP?", "", {}, {}},
      {"the proxy at a dead loopback port",
       [&] {
         ExeRun set = prog_.run({"sysproxy", "set", "--port", std::to_string(khtest::freePort())});
         ASSERT_EQ(set.exitCode, 0u) << show(set);
       },
       "PPPPPPDPF?",
       "system_proxy",
       {"kestrune-helper sysproxy restore"},
       [&] {
         ExeRun restore = prog_.run({"sysproxy", "restore"});
         EXPECT_EQ(restore.exitCode, 0u) << show(restore);
         EXPECT_NE(restore.out.find("\"restored\":true"), std::string::npos) << show(restore);
       }},
      // The helper's dead proxy over a backup that cannot be read: restore
      // switches it off (set's entry is still there), the logon restore
      // has nothing to put back.
      {"the proxy at a dead loopback port, its backup broken",
       [&] {
         ExeRun set = prog_.run({"sysproxy", "set", "--port", std::to_string(khtest::freePort())});
         ASSERT_EQ(set.exitCode, 0u) << show(set);
         khtest::writeFile(winsys::DefaultProxyBackupPath(), "not json");
       },
       "PPPPPPDPF?",
       "system_proxy",
       {"kestrune-helper sysproxy restore"},
       [&] {
         EXPECT_EQ(r.out.find("下次登录会恢复"), std::string::npos) << show(r);
         EXPECT_EQ(r.out.find("有原来设置的备份"), std::string::npos) << show(r);
         ExeRun restore = prog_.run({"sysproxy", "restore"});
         EXPECT_EQ(restore.exitCode, 0u) << show(restore);
         EXPECT_NE(restore.out.find("\"restored\":true"), std::string::npos) << show(restore);
         DeleteFileW(toWide(winsys::DefaultProxyBackupPath() + ".corrupt").c_str());
       }},
      // The user's own proxy at a dead port, a stale backup of the helper's
      // beside it: restore would not restore, so the fix is Windows'.
      {"the user's own proxy at a dead loopback port, a stale backup",
       [&] {
         ExeRun set = prog_.run({"sysproxy", "set", "--port", std::to_string(khtest::freePort())});
         ASSERT_EQ(set.exitCode, 0u) << show(set);
         const std::wstring server = L"127.0.0.1:" + std::to_wstring(khtest::freePort());
         ASSERT_EQ(
             RegSetKeyValueW(HKEY_CURRENT_USER, kInetKey, L"ProxyServer", REG_SZ, server.c_str(),
                             static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))),
             ERROR_SUCCESS);
       },
       "PPPPPPDPF?",
       "system_proxy",
       {"关掉「使用代理服务器」"},
       [&] {
         EXPECT_NE(r.out.find("有原来设置的备份"), std::string::npos) << show(r);
         EXPECT_EQ(r.out.find("下次登录会恢复"), std::string::npos) << show(r);
         ExeRun restore = prog_.run({"sysproxy", "restore"});
         EXPECT_EQ(restore.exitCode, 0u) << show(restore);
         EXPECT_NE(restore.out.find("\"restored\":false"), std::string::npos) << show(restore);
         const DWORD off = 0;
         RegSetKeyValueW(HKEY_CURRENT_USER, kInetKey, L"ProxyEnable", REG_DWORD, &off, sizeof off);
       }},
      // Wine owns every file by the running user, which counts only for an
      // administrator: the directory checks are not this row's to judge.
      {"the caller not admitted",
       {},
       "PPSFPS??P?",
       "access",
       {"kestrune-helper repair", "把现在登录的用户加进能用的人"},
       {},
       restricted.get()},
      {"a core that keeps exiting",
       [&] {
         auto started = call(kDefaultPipeName, "start", crashingStart(), 30s);
         ASSERT_TRUE(started) << started.error().message();
         ASSERT_TRUE(started->ok) << prettyResponse(*started);
         const auto until = std::chrono::steady_clock::now() + 60s;
         for (;;) {
           auto s = status();
           const json::Value* restarts = s ? s->find("restarts") : nullptr;
           if (restarts && std::stoi(restarts->numberText()) >= 2) break;
           ASSERT_LT(std::chrono::steady_clock::now(), until) << "no second restart";
           Sleep(200);
         }
       },
       "PPPPPFDPP?",
       "core",
       {"sing-box 最后报的错：", "ERROR fake: exiting with code 1；"},
       [&] {
         auto stopped = call(kDefaultPipeName, "stop", R"({"grace_ms":100})", 30s);
         EXPECT_TRUE(stopped && stopped->ok);
       }},
      {"sing-box missing",
       [&] { ASSERT_TRUE(MoveFileW(toWide(prog_.singBox).c_str(), toWide(aside).c_str())); },
       "PPPPFPDPP?",
       "singbox",
       {"重装 Kestrune App"},
       [&] { EXPECT_TRUE(MoveFileW(toWide(aside).c_str(), toWide(prog_.singBox).c_str())); }},
      {"the service stopped",
       [&] {
         ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
         ScHandle svc(OpenServiceW(scm.get(), L"KestruneHelper", SERVICE_ALL_ACCESS));
         ASSERT_TRUE(svc);
         Status st = winsys::stopService(svc.get(), 20s);
         ASSERT_TRUE(st) << st.error().message();
       },
       "FSSSPSDPP?",
       "service",
       {"kestrune-helper repair"},
       {}},
      {"the pipe name held by another process",
       [&] {
         auto l = winsys::ListenPipe(kDefaultPipeName, winsys::kPipeBaseSDDL);
         ASSERT_TRUE(l) << l.error().message();
         squatter = std::move(*l);
       },
       "FFSSPSDPP?",
       "pipe",
       {"结束 pid " + std::to_string(GetCurrentProcessId()) + "（", "win_tests.exe）",
        "再跑 kestrune-helper repair"},
       [&] { squatter.reset(); }},
      // Every probe keeps its own limit: the look still ends soon. The
      // service runs another program of this folder, which the service
      // check names.
      {"the service hangs",
       [&] {
         (void)winsys::RemoveService("KestruneHelper", {});
         const std::string hung = prog_.dir + "\\hung-service.exe";
         ASSERT_TRUE(CopyFileW(toWide(khtest::toolsDir() + "\\hung-service.exe").c_str(),
                               toWide(hung).c_str(), FALSE));
         Status st = winsys::InstallService({}, "KestruneHelper", "KestruneHelper", "hangs", hung,
                                            {"KestruneHelper", std::string(kDefaultPipeName)});
         ASSERT_TRUE(st) << st.error().message();
       },
       "FFSSPSDPP?",
       "pipe",
       {"kestrune-helper repair"},
       {},
       nullptr,
       "3 秒内没回 hello"},
  };

  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.arrange) row.arrange();
    if (HasFatalFailure()) return;
    const auto t0 = std::chrono::steady_clock::now();
    r = prog_.run({"doctor", "--json"}, row.token);
    // Wine alone takes a few seconds to start a program on a busy machine.
    EXPECT_LT(khtest::secondsSince(t0), 15.0);
    bool overall = true;
    auto seen = parseReport(r.out, overall);
    ASSERT_EQ(seen.size(), 10u) << show(r);
    std::string got;
    for (std::string_view id : {"service", "pipe", "version", "access", "singbox", "core",
                                "data_dir", "program_dir", "system_proxy", "network"}) {
      const Seen& s = seen[std::string(id)];
      got += s.ok ? 'P' : s.text.starts_with("跳过：") ? 'S' : 'F';
    }
    for (size_t i = 0; i < got.size(); ++i) {
      char want = row.verdicts[i];
      if (want == 'D') want = khtest::underWine() ? 'F' : 'P';
      if (want != '?') {
        EXPECT_EQ(got[i], want) << "check " << i << ": " << show(r);
      }
    }
    if (row.verdicts[6] == 'D' && khtest::underWine()) {
      EXPECT_NE(seen["data_dir"].text.find("让 Everyone 能进"), std::string::npos)
          << seen["data_dir"].text;
    }
    const bool allPass = got.find_first_not_of('P') == std::string::npos;
    EXPECT_EQ(overall, allPass);
    EXPECT_EQ(r.exitCode, allPass ? 0u : 1u) << show(r);
    for (const auto& [id, s] : seen) {
      if (s.ok) {
        EXPECT_EQ(s.fix, "") << id;
      } else if (!s.text.starts_with("跳过：")) {
        EXPECT_NE(s.fix, "") << id;
      }
    }
    if (!row.failing.empty()) {
      const Seen& s = seen[row.failing];
      EXPECT_FALSE(s.ok) << row.failing;
      for (const auto& part : row.fix) EXPECT_NE(s.fix.find(part), std::string::npos) << s.fix;
      EXPECT_NE(s.text.find(row.text), std::string::npos) << s.text;
    }
    if (row.after) row.after();
  }
}

// A service whose command line names another program than this one fails,
// also when that path reaches this very program through a link (which can be
// pointed elsewhere) or names another program of this folder.
TEST_F(DoctorExe, AServiceThatRunsAnotherPath) {
  ExeRun r = prog_.run({"install"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  khtest::TempDir links("doctor-link");
  std::optional<khtest::UnixLink> link;
  if (khtest::underWine()) link.emplace(prog_.dir, links / "kx");
  const std::string other = prog_.dir + "\\kestrune-helper-old.exe";
  ASSERT_TRUE(CopyFileW(toWide(prog_.exe).c_str(), toWide(other).c_str(), FALSE));
  auto setProgram = [](const std::string& exe) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(OpenServiceW(scm.get(), L"KestruneHelper", SERVICE_CHANGE_CONFIG));
    const std::wstring cmd = toWide(quoteCmd(exe, {"run"}));
    return svc &&
           ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  struct Row {
    const char* what;
    std::string exe;
    bool wineOnly;
  } rows[] = {
      {"this program through a directory link", links / "kx" + "\\kestrune-helper.exe", true},
      {"another program of this folder", other, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Windows junctions need more than a test should do to a machine.
    if (row.wineOnly && !link) continue;
    if (link) {
      ASSERT_TRUE(link->made());
    }
    ASSERT_TRUE(setProgram(row.exe)) << GetLastError();
    r = prog_.run({"doctor", "--json"});
    ASSERT_TRUE(setProgram(prog_.exe)) << GetLastError();
    EXPECT_EQ(r.exitCode, 1u) << show(r);
    bool overall = true;
    auto seen = parseReport(r.out, overall);
    ASSERT_EQ(seen.size(), 10u) << show(r);
    EXPECT_FALSE(overall);
    const Seen& s = seen["service"];
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.text,
              "服务 KestruneHelper 跑的是另一份程序 " + row.exe + "（这份在 " + prog_.dir + "）");
    EXPECT_EQ(s.fix, "kestrune-helper repair（弹一次 UAC，重装 / 修好后台服务）");
    // The service itself still answers: only what it would run next is wrong.
    EXPECT_TRUE(seen["pipe"].ok) << seen["pipe"].text;
  }
  // Named as installed, it passes again.
  r = prog_.run({"doctor", "--json"});
  bool overall = true;
  auto seen = parseReport(r.out, overall);
  EXPECT_TRUE(seen["service"].ok) << show(r);
}

// The plain report: one line per check in the table's order, the fix under
// a failed one, the overall verdict last; and usage errors.
TEST_F(DoctorExe, PlainTextAndUsage) {
  // Nothing installed: the service check fails and says what fixes it.
  ExeRun r = prog_.run({"doctor"});
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  std::vector<std::string> lines;
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    lines.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(lines.size(), 12u) << show(r);
  EXPECT_EQ(lines[0].rfind("失败  service       没装后台服务 KestruneHelper", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1],
            "                    修法：kestrune-helper repair（弹一次 UAC，重装 / "
            "修好后台服务）");
  EXPECT_EQ(lines[2], "跳过  pipe          服务没在跑");
  EXPECT_EQ(lines.back().rfind("结论：", 0), 0u) << lines.back();
  EXPECT_NE(r.err.find("kestrune-helper: 有 "), std::string::npos) << r.err;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"doctor", "--jsn"}, {"doctor", "--json", "extra"}}) {
    r = prog_.run(args);
    EXPECT_EQ(r.exitCode, 2u) << args.back() << show(r);
    EXPECT_EQ(r.out, "") << args.back();
  }
}

}  // namespace
}  // namespace kh
