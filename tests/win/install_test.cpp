// install, allow, uninstall and repair of the real program under the
// service manager: a program directory with the helper and the stand-in
// sing-box beside it, the fixed service, pipe and data-directory names
// (these suites hold kMachineNames with every other user of them), and
// nothing left behind, also after a failure.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "base/files.h"
#include "base/winpath.h"
#include "cmd/client.h"
#include "cmd/install_windows.h"
#include "cmd/paths.h"
#include "core/core.h"
#include "machine_fixture.h"
#include "pipe_fixture.h"
#include "program_dir.h"
#include "run_exe.h"
#include "test_locks.h"
#include "winsys/peer.h"
#include "winsys/proc.h"
#include "winsys/secure.h"
#include "winsys/service.h"
#include "winsys_fixture.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::asideDataDirs;
using khtest::ProgramDir;
using khtest::TempDir;
using winsys::fromWide;
using winsys::Handle;
using winsys::ScHandle;
using winsys::toWide;

constexpr wchar_t kService[] = L"KestruneHelper";
constexpr char kAllowA[] = "S-1-5-21-1-2-3-1001";
constexpr char kAllowB[] = "S-1-5-21-1-2-3-1002";
constexpr char kAllowC[] = "S-1-5-21-1-2-3-1003";

struct ServiceInfo {
  DWORD type = 0, start = 0, errorControl = 0;
  std::string cmd, display, account, group, description;
  DWORD state = 0, pid = 0;
};

std::optional<ServiceInfo> serviceInfo() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(OpenServiceW(scm.get(), kService, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!svc) return std::nullopt;
  ServiceInfo info;
  DWORD size = 0;
  QueryServiceConfigW(svc.get(), nullptr, 0, &size);
  std::vector<unsigned char> buf(size + 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (QueryServiceConfigW(svc.get(), cfg, size, &size)) {
    info.type = cfg->dwServiceType;
    info.start = cfg->dwStartType;
    info.errorControl = cfg->dwErrorControl;
    info.cmd = fromWide(cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"");
    info.display = fromWide(cfg->lpDisplayName ? cfg->lpDisplayName : L"");
    info.account = fromWide(cfg->lpServiceStartName ? cfg->lpServiceStartName : L"");
    info.group = fromWide(cfg->lpLoadOrderGroup ? cfg->lpLoadOrderGroup : L"");
  }
  size = 0;
  QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  std::vector<unsigned char> dbuf(size + sizeof(SERVICE_DESCRIPTIONW));
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
  if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, dbuf.data(),
                           static_cast<DWORD>(dbuf.size()), &size) &&
      d->lpDescription)
    info.description = fromWide(d->lpDescription);
  SERVICE_STATUS_PROCESS st{};
  if (QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                           sizeof st, &size)) {
    info.state = st.dwCurrentState;
    info.pid = st.dwProcessId;
  }
  return info;
}

// The service's DACL as the manager keeps it, "" when it cannot be read.
std::string serviceDacl() {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle svc(OpenServiceW(scm.get(), kService, READ_CONTROL));
  if (!svc) return "";
  DWORD size = 0;
  QueryServiceObjectSecurity(svc.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> buf(size + 1);
  if (!QueryServiceObjectSecurity(svc.get(), DACL_SECURITY_INFORMATION, buf.data(), size, &size))
    return "";
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          buf.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return "";
  winsys::LocalMem owner(text);
  return fromWide(text);
}

std::string installedLine(const std::vector<std::string>& sids) {
  std::string list;
  for (const auto& s : sids) list += (list.empty() ? "" : " ") + s;
  return "装好了：服务 KestruneHelper 在跑，\\\\.\\pipe\\kestrune-helper，允许 [" + list +
         "]，sing-box 1.13.2\n";
}

std::string settingsPath() { return helperDataDir() + "\\helper.json"; }

Handle openProcess(DWORD pid) {
  return Handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

class Install : public khtest::MachineTest {
 protected:
  ProgramDir& program(std::string_view name) { return MachineTest::program("inst", name); }
};
KH_SUITE_LOCKS(Install, khtest::kMachineNames);

// Create, update in place from another directory, refuse a bad SID without
// touching anything, allow one more user, uninstall.
TEST_F(Install, CreatesUpdatesAllowsAndUninstalls) {
  ProgramDir& first = program("khprog");
  // One user however the SID is spelled, kept as the system writes it.
  ExeRun r = first.run({"install", "--allow-sid", "S-1-5-21-1-2-3-01001", "--allow-sid", kAllowA,
                        "--allow-sid", "s-1-5-21-1-2-3-1001"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA}));
  EXPECT_EQ(r.err.find("kestrune-helper:"), std::string::npos) << r.err;

  auto info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, 0x10u);
  EXPECT_EQ(info->start, 2u);
  EXPECT_EQ(info->errorControl, 1u);
  EXPECT_EQ(info->cmd, first.exe + " run");
  EXPECT_EQ(info->display, "Kestrune 后台服务");
  EXPECT_EQ(info->description,
            "Kestrune 用它接管全局连接（TUN）：只按 Kestrune App 给的配置启动、停止 Kestrune "
            "自带的连接内核。");
  EXPECT_EQ(info->state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(SamePath(winsys::ProcessImage(static_cast<int>(info->pid)).value_or(""), first.exe));
  auto hello = call(kDefaultPipeName, "hello", std::nullopt, 10s);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_TRUE(hello->ok);
  const std::string json = khtest::readFile(settingsPath());
  EXPECT_EQ(json.rfind("{\n  \"allow_sids\": [\n    \"S-1-5-21-1-2-3-1001\"\n  ],\n  "
                       "\"installed_at\": \"",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("\"version\": \"1.0.0\"\n}\n"), std::string::npos) << json;
  // The access control was taken: Wine accepts it without keeping it (its
  // DACL reads back empty), Windows gives it back.
  EXPECT_EQ(r.err.find("设服务权限"), std::string::npos) << r.err;
  if (!khtest::underWine()) {
    EXPECT_NE(serviceDacl().find("(A;;CCLCSWRPLOCRRC;;;IU)"), std::string::npos) << serviceDacl();
  }

  // A setting install does not own survives the update.
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle svc(OpenServiceW(scm.get(), kService, SERVICE_CHANGE_CONFIG));
    ASSERT_TRUE(ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, L"KhTestGroup", nullptr, nullptr,
                                     nullptr, nullptr, nullptr))
        << GetLastError();
  }
  Handle oldProcess = openProcess(info->pid);
  ASSERT_TRUE(oldProcess.valid());

  // Update from a directory with a blank: the executable is quoted, run is not.
  ProgramDir& second = program("Kh Prog");
  r = second.run({"install", "--allow-sid", kAllowB});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA, kAllowB}));
  info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cmd, "\"" + second.exe + "\" run");
  EXPECT_EQ(info->group, "KhTestGroup");
  EXPECT_EQ(info->start, 2u);
  EXPECT_EQ(info->state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(WaitForSingleObject(oldProcess.get(), 0), WAIT_OBJECT_0) << "old process still runs";
  EXPECT_TRUE(SamePath(winsys::ProcessImage(static_cast<int>(info->pid)).value_or(""), second.exe));
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    DWORD need = 0, count = 0, resume = 0;
    EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                          nullptr, 0, &need, &count, &resume, nullptr);
    std::vector<unsigned char> buf(need + 1);
    resume = 0;
    ASSERT_TRUE(EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_STATE_ALL, buf.data(), need, &need, &count, &resume,
                                      nullptr))
        << GetLastError();
    auto* all = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    int ours = 0;
    for (DWORD i = 0; i < count; ++i)
      if (fromWide(all[i].lpDisplayName) == "Kestrune 后台服务") ++ours;
    EXPECT_EQ(ours, 1);
  }

  // A bad SID after a good one: nothing saved, the service untouched.
  const std::string before = khtest::readFile(settingsPath());
  const DWORD runningPid = info->pid;
  for (const char* bad : {"WD", "S-1-x", "S-1-5-21-1-2-3-4294967296"}) {
    r = second.run({"install", "--allow-sid", kAllowC, "--allow-sid", bad});
    EXPECT_EQ(r.exitCode, 1u) << show(r);
    EXPECT_EQ(r.err, std::string("kestrune-helper: 不是 SID：") + bad + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(khtest::readFile(settingsPath()), before);
    info = serviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, runningPid);
    EXPECT_EQ(info->state, static_cast<DWORD>(SERVICE_RUNNING));
  }

  // allow keeps the earlier users, adds one and restarts the service.
  r = second.run({"allow", "--sid", "S-1-5-21-1-2-3-0001003"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA, kAllowB, kAllowC}));
  info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_NE(info->pid, runningPid);
  EXPECT_EQ(info->state, static_cast<DWORD>(SERVICE_RUNNING));

  // The restart actions, where the manager lets them be read (not Wine).
  if (!khtest::underWine()) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle svc(OpenServiceW(scm.get(), kService, SERVICE_QUERY_CONFIG));
    std::vector<unsigned long long> buf(512);
    DWORD size = 0;
    ASSERT_TRUE(QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                     reinterpret_cast<BYTE*>(buf.data()), 4096, &size));
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    EXPECT_EQ(fa->dwResetPeriod, 86400u);
    ASSERT_EQ(fa->cActions, 3u);
    const DWORD delays[] = {2000, 5000, 10000};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    ASSERT_TRUE(QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                     reinterpret_cast<BYTE*>(&flag), sizeof flag, &size));
    EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
  }

  // A sing-box of the installation still running, as after a crash.
  TempDir work("inst-run");
  winsys::Command cmd = khtest::fakeRun(work.path(), "{}");
  cmd.path = second.singBox;
  auto child = winsys::Launch(cmd);
  ASSERT_TRUE(child) << child.error().message();

  r = second.run({"uninstall"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, "删了 服务 KestruneHelper\n删了 sing-box 进程 " +
                       std::to_string(child->process.pid()) + "\n删了 防火墙规则「sing-tun (" +
                       second.singBox + ")」\n删了 " + helperDataDir() + "\n");
  EXPECT_TRUE(child->process.WaitFor(0ms).value_or(std::nullopt).has_value()) << "still running";
  EXPECT_FALSE(serviceInfo());
  EXPECT_FALSE(khtest::exists(helperDataDir()));
}

// uninstall stops a left-over sing-box (by force after 3 s when it ignores
// the interrupt; Wine never delivers CTRL_BREAK) and removes the data
// directory without following a link planted in it.
TEST_F(Install, UninstallKillsLeftoversAndNeverFollowsALink) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  ProgramDir& prog = program("khprog");
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir()).c_str(), nullptr));
  khtest::writeFile(helperDataDir() + "\\helper.log", "old log\n");
  const std::string readOnly = helperDataDir() + "\\helper\\core.pid";
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir() + "\\helper").c_str(), nullptr));
  khtest::writeFile(readOnly, "1\n");
  ASSERT_TRUE(SetFileAttributesW(toWide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  TempDir outside("outside");
  const std::string keep = outside / "keep.txt";
  khtest::writeFile(keep, "keep me");
  const std::string link = helperDataDir() + "\\link";
  const std::string linkUnix = khtest::unixPath(helperDataDir()) + "/link";
  ASSERT_TRUE(khtest::runUnix("/usr/bin/ln", {"-s", khtest::unixPath(outside.path()), linkUnix},
                              [&] { return khtest::exists(link); }));
  struct Unlink {
    std::string unixLink, link;
    ~Unlink() {
      khtest::runUnix("/usr/bin/rm", {"-f", unixLink}, [&] { return !khtest::exists(link); });
    }
  } unlink{linkUnix, link};
  // Links to files, which Wine lists as plain files and opens as their
  // targets: the removal must see where the handle really is.
  const std::string keepTop = outside / "keep-top.txt", keepState = outside / "keep-state.txt";
  khtest::writeFile(keepTop, "keep top");
  khtest::writeFile(keepState, "keep state");
  khtest::UnixLink fileLink(keepTop, helperDataDir() + "\\helper.json");
  khtest::UnixLink stateLink(keepState, helperDataDir() + "\\helper\\config.json");
  ASSERT_TRUE(fileLink.made() && stateLink.made());

  TempDir work("inst-run");
  winsys::Command cmd = khtest::fakeRun(work.path(), R"({"ignore_break":true})");
  cmd.path = prog.singBox;
  auto child = winsys::Launch(cmd);
  ASSERT_TRUE(child) << child.error().message();
  const int pid = child->process.pid();

  const auto t0 = std::chrono::steady_clock::now();
  ExeRun r = prog.run({"uninstall"});
  const double took = khtest::secondsSince(t0);
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_TRUE(child->process.WaitFor(0ms).value_or(std::nullopt).has_value()) << "still running";
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(khtest::readFile(keep), "keep me");
  EXPECT_EQ(khtest::readFile(keepTop), "keep top");
  EXPECT_EQ(khtest::readFile(keepState), "keep state");

  const std::string killed = "删了 sing-box 进程 " + std::to_string(pid) + "\n";
  const std::string rule = "删了 防火墙规则「sing-tun (" + prog.singBox + ")」\n";
  if (khtest::exists(link)) {
    // Wine opens a link's target even when asked for the link itself, so
    // the link stays, and with it the directory.
    EXPECT_EQ(r.out, killed + rule);
    EXPECT_NE(r.err.find("删运行目录： "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("是链接，删不了它本身"), std::string::npos) << r.err;
    EXPECT_FALSE(khtest::exists(helperDataDir() + "\\helper.log"));
    EXPECT_FALSE(khtest::exists(helperDataDir() + "\\helper\\core.pid"));
  } else {
    EXPECT_EQ(r.out, killed + rule + "删了 " + helperDataDir() + "\n");
  }
}

// Commands that must change nothing: uninstall on a clean machine, allow
// without a SID, install without sing-box or without elevation.
TEST_F(Install, RefusalsAndACleanMachine) {
  ProgramDir& prog = program("khprog");
  ExeRun r = prog.run({"uninstall"});
  EXPECT_EQ(r.exitCode, 0u) << show(r);
  // Wine's netsh reports a deleted rule for every name.
  EXPECT_EQ(r.out, khtest::underWine() ? "删了 防火墙规则「sing-tun (" + prog.singBox + ")」\n"
                                       : std::string());
  EXPECT_EQ(r.err, "");

  r = prog.run({"allow"});
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  EXPECT_EQ(r.err, "kestrune-helper: 要写 --sid\n");
  EXPECT_FALSE(serviceInfo());
  EXPECT_FALSE(khtest::exists(helperDataDir()));

  // Not elevated: the other half of this administrator's token pair.
  Handle self, primary;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, self.receive()));
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool hasLinked =
      GetTokenInformation(self.get(), TokenLinkedToken, &linked, sizeof linked, &size);
  // Wine gives every process the pair.
  if (khtest::underWine()) {
    EXPECT_TRUE(hasLinked);
  }
  if (hasLinked) {
    Handle other(linked.LinkedToken);
    ASSERT_TRUE(DuplicateTokenEx(other.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                 TokenPrimary, primary.receive()))
        << GetLastError();
    for (const char* word : {"install", "uninstall"}) {
      r = prog.run({word}, primary.get());
      EXPECT_EQ(r.exitCode, 1u) << word << show(r);
      EXPECT_EQ(r.err, "kestrune-helper: 要用管理员身份跑\n") << word;
      EXPECT_EQ(r.out, "") << word;
    }
  }
  // The same through the seam, for a machine without a linked token.
  for (auto fn : {installWith, uninstallWith}) {
    std::string out;
    Streams io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { out += s; }};
    Status st = fn({}, io, AdminSeams{[] { return false; }, {}, {}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "要用管理员身份跑");
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(serviceInfo());

  ASSERT_TRUE(DeleteFileW(toWide(prog.singBox).c_str()));
  r = prog.run({"install", "--allow-sid", kAllowA});
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  EXPECT_EQ(r.err, "kestrune-helper: 找不到 sing-box：" + prog.singBox + "\n");
  EXPECT_FALSE(serviceInfo());
  EXPECT_FALSE(khtest::exists(settingsPath()));
}

// A corrupt helper.json is kept beside and replaced by this call's users:
// the session's user first, then the SIDs given.
TEST_F(Install, CorruptSettingsAreKeptBeside) {
  ProgramDir& prog = program("khprog");
  auto user = winsys::SessionUserSID(winsys::CurrentSessionID());
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir()).c_str(), nullptr));
  const std::string corrupt = "{\"allow_sids\": \"S-1-5-21-1-2-3-1009\"}";
  khtest::writeFile(settingsPath(), corrupt);
  ExeRun r = prog.run({"install", "--allow-session-user", "--allow-sid", kAllowA});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, "允许 " + user->account + "（" + user->sid + "）\n" +
                       installedLine({user->sid, kAllowA}));
  EXPECT_EQ(khtest::readFile(settingsPath() + ".corrupt"), corrupt);
  const std::string line = "helper.json 读不懂，原样留在 " + settingsPath() + ".corrupt： ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(khtest::readFile(settingsPath()).find("1009"), std::string::npos);
}

// Whether the DACL of path reads back with an Everyone entry that may write.
bool everyoneMayWrite(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  winsys::LocalMem owner(sd);
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
        ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, everyone) &&
        (ace->Mask & FILE_WRITE_DATA))
      return true;
  }
  return false;
}

// Under Wine the Unix "others" write bit reads back as an Everyone entry
// that may write: on the program directory, on one of its files or on a
// directory above it, install refuses before it changes anything.
TEST_F(Install, ALocationOthersCanChangeIsRefused) {
  if (!khtest::underWine()) GTEST_SKIP() << "opens a folder to everyone through its Unix mode";
  ProgramDir& prog = program("khprog");
  const std::string parent = prog.tmp.path();
  for (const std::string& path : {prog.dir, prog.singBox, prog.exe, parent}) {
    auto chmod = [&](const char* mode, bool open) {
      return khtest::runUnix("/usr/bin/chmod", {mode, khtest::unixPath(path)},
                             [&] { return everyoneMayWrite(path) == open; });
    };
    ASSERT_TRUE(chmod("o+w", true)) << path;
    ExeRun r = prog.run({"install", "--allow-sid", kAllowA});
    ASSERT_TRUE(chmod("o-w", false)) << path;
    EXPECT_EQ(r.exitCode, 1u) << path << show(r);
    EXPECT_EQ(r.err, "kestrune-helper: 装的位置不安全：" + path + "（普通用户能改）\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(serviceInfo()) << path;
    EXPECT_FALSE(khtest::exists(helperDataDir())) << path;
  }
}

// A program started through a directory link (a Unix one under Wine, as a
// junction on Windows): the service runs the program where it really is,
// and that place and every directory above it are what is checked. The link
// and where it lies count for nothing: the link can be pointed elsewhere.
TEST_F(Install, AProgramReachedThroughALinkIsInstalledWhereItIs) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  ProgramDir& prog = program("khprog");
  TempDir links("inst-link");
  khtest::UnixLink link(prog.dir, links / "kx");
  ASSERT_TRUE(link.made());
  const std::wstring linkedExe = toWide(links / "kx" + "\\kestrune-helper.exe");

  // Only the real folder's parent is open to others: refused, naming it.
  const std::string parent = prog.tmp.path();
  auto chmod = [&](const char* mode, bool open) {
    return khtest::runUnix("/usr/bin/chmod", {mode, khtest::unixPath(parent)},
                           [&] { return everyoneMayWrite(parent) == open; });
  };
  ASSERT_TRUE(chmod("o+w", true));
  ExeRun r = runExe(linkedExe, {L"install"});
  ASSERT_TRUE(chmod("o-w", false));
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  EXPECT_EQ(r.err, "kestrune-helper: 装的位置不安全：" + parent + "（普通用户能改）\n");
  EXPECT_FALSE(serviceInfo());
  EXPECT_FALSE(khtest::exists(helperDataDir()));

  r = runExe(linkedExe, {L"install"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({}));
  auto info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cmd, prog.exe + " run");

  // repair asks consent for the program where it really is: a prompt for
  // the link would show the genuine program, then run whatever the link
  // points at by the time it is approved.
  std::wstring elevated;
  std::string out;
  Streams io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { out += s; }};
  Status st = repairWith({}, io,
                         AdminSeams{{},
                                    [&](SHELLEXECUTEINFOW* info) {
                                      elevated = info->lpFile;
                                      SetLastError(ERROR_CANCELLED);
                                      return FALSE;
                                    },
                                    [&]() -> Result<std::string> { return fromWide(linkedExe); }});
  EXPECT_FALSE(st);
  EXPECT_EQ(fromWide(elevated), prog.exe);
  EXPECT_EQ(out, "{\"cancelled\":true,\"ok\":false}\n");
}

// A normal install under C:\Program Files: nothing there but
// administrators' own entries.
TEST_F(Install, ProgramFilesIsAGoodPlace) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buf, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  const std::string dir =
      fromWide(std::wstring_view(buf, n)) + "\\KhTest" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(toWide(dir).c_str(), nullptr)) << GetLastError();
  struct Remove {
    std::string dir;
    ~Remove() { khtest::removeTree(dir); }
  } remove{dir};
  const std::string exe = dir + "\\kestrune-helper.exe";
  ASSERT_TRUE(CopyFileW(helperExe().c_str(), toWide(exe).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(toWide(khtest::fakeSingbox()).c_str(),
                        toWide(dir + "\\sing-box.exe").c_str(), FALSE));
  ExeRun r = runExe(toWide(exe), {L"install"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({}));
  auto info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cmd, quoteCmd(exe, {"run"}));
  r = runExe(toWide(exe), {L"uninstall"});
  EXPECT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_FALSE(serviceInfo());
}

// Another process that holds the pipe's name is not the service, whatever
// it answers: install believes only the process the service manager runs.
TEST_F(Install, APipeHeldByAnotherProcessFailsTheInstallation) {
  ProgramDir& prog = program("khprog");
  // This test process takes the name first, with several instances waiting.
  constexpr int kHeld = 4;
  std::vector<Handle> held, events;
  std::vector<OVERLAPPED> waits(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back(CreateNamedPipeW(toWide(kDefaultPipeName).c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(held.back().valid()) << GetLastError();
    events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    waits[i].hEvent = events.back().get();
    ConnectNamedPipe(held.back().get(), &waits[i]);
  }
  struct Cancel {
    std::vector<Handle>& held;
    std::vector<OVERLAPPED>& waits;
    ~Cancel() {
      for (size_t i = 0; i < held.size(); ++i) {
        CancelIoEx(held[i].get(), &waits[i]);
        DWORD n = 0;
        GetOverlappedResult(held[i].get(), &waits[i], &n, TRUE);
      }
    }
  } cancel{held, waits};
  ExeRun r = prog.run({"install"});
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  EXPECT_EQ(r.err, "kestrune-helper: 管道被别的进程占着（pid " +
                       std::to_string(GetCurrentProcessId()) + "）\n");
  EXPECT_EQ(r.out, "");
}

// A helper.json that is there but cannot be read stops install and allow:
// rewriting it would drop every user it allows. A second name of a file
// elsewhere is never read or written through: it is set aside like a
// corrupt file (or removed as itself where the data directory is taken
// over), and the file it names stays as it was.
TEST_F(Install, SettingsThatCannotBeReadOrTrusted) {
  ProgramDir& prog = program("khprog");
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir()).c_str(), nullptr));
  const std::string kept = "{\"allow_sids\": [\"S-1-5-21-1-2-3-1009\"]}\n";
  khtest::writeFile(settingsPath(), kept);
  {
    Handle locked(CreateFileW(toWide(settingsPath()).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked.valid()) << GetLastError();
    for (const auto& args : {std::vector<std::string>{"install", "--allow-sid", kAllowA},
                             std::vector<std::string>{"allow", "--sid", kAllowA}}) {
      ExeRun r = prog.run(args);
      EXPECT_EQ(r.exitCode, 1u) << args[0] << show(r);
      EXPECT_EQ(r.err, "kestrune-helper: open " + settingsPath() + ": " +
                           winsys::errorText(ERROR_SHARING_VIOLATION) + "\n")
          << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(serviceInfo()) << args[0];
    }
  }
  EXPECT_EQ(khtest::readFile(settingsPath()), kept);
  ASSERT_TRUE(DeleteFileW(toWide(settingsPath()).c_str()));

  // A second name of a file elsewhere: never read, never re-permissioned,
  // and not the file the new list is written to.
  TempDir outside("inst-out");
  const std::string target = outside / "helper.json";
  khtest::writeFile(target, kept);
  ASSERT_TRUE(CreateHardLinkW(toWide(settingsPath()).c_str(), toWide(target).c_str(), nullptr))
      << GetLastError();
  ExeRun r = prog.run({"install", "--allow-sid", kAllowA});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA}));
  EXPECT_EQ(khtest::readFile(target), kept);
  EXPECT_EQ(khtest::readFile(settingsPath()).find("1009"), std::string::npos);
}

// Under Wine every directory is the running account's own, the owner an
// unelevated process of the same administrator has on Windows: install
// takes the data directory over before it reads anything in it. A link to
// a file elsewhere (which Wine opens as its target) cannot be removed as
// itself, so the whole directory goes aside and a new one is made.
TEST_F(Install, OwnDataDirectoryWithALinkGoesAside) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  ProgramDir& prog = program("khprog");
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir()).c_str(), nullptr));
  TempDir outside("inst-out");
  const std::string target = outside / "helper.json";
  const std::string kept = "{\"allow_sids\": [\"S-1-5-21-1-2-3-1009\"]}\n";
  khtest::writeFile(target, kept);
  khtest::UnixLink link(target, settingsPath());
  ASSERT_TRUE(link.made());
  ExeRun r = prog.run({"install", "--allow-sid", kAllowA});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA}));
  EXPECT_EQ(khtest::readFile(target), kept);
  EXPECT_EQ(khtest::readFile(settingsPath()).find("1009"), std::string::npos);
  const auto aside = asideDataDirs();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(khtest::removeUnixLink(aside[0] + "\\helper.json"));
}

// A data directory that others may add to (as one an elevated process
// creates first in %ProgramData% is): a helper.json found there may be a
// user's, allowing themselves. It goes aside with the directory, unread.
TEST_F(Install, ADataDirectoryOthersMayAddToGoesAside) {
  ProgramDir& prog = program("khprog");
  ASSERT_TRUE(CreateDirectoryW(toWide(helperDataDir()).c_str(), nullptr));
  ASSERT_TRUE(winsys::SetDirSDDL(helperDataDir(),
                                 "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301ff;;;WD)"));
  const std::string planted = "{\"allow_sids\": [\"S-1-5-21-1-2-3-1009\"]}\n";
  khtest::writeFile(settingsPath(), planted);
  ExeRun r = prog.run({"install", "--allow-sid", kAllowA});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, installedLine({kAllowA}));
  EXPECT_EQ(khtest::readFile(settingsPath()).find("1009"), std::string::npos);
  const auto aside = asideDataDirs();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(khtest::readFile(aside[0] + "\\helper.json"), planted);
}

// A user may create the data directory's name as a file first and keep it
// open. Shared for deletion it is moved out of the way, and gone once its
// holder closes it; not shared, install fails and says that a process holds
// it (which one, where the system tells: Wine does not).
TEST_F(Install, AFileHeldInTheDataDirectorysPlace) {
  ProgramDir& prog = program("khprog");
  const std::string data = helperDataDir();
  struct Case {
    const char* what;
    DWORD share;
    std::string err;  // "" installs
  } cases[] = {
      {"sharing deletion", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, ""},
      {"not sharing deletion", FILE_SHARE_READ | FILE_SHARE_WRITE,
       "kestrune-helper: 设运行目录权限：删不掉可疑的 " + data +
           "：别的进程开着它，不许删也不许挪（看不出是哪个进程）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    khtest::writeFile(data, "planted");
    Handle held(CreateFileW(toWide(data).c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid()) << GetLastError();
    ExeRun r = prog.run({"install", "--allow-sid", kAllowA});
    held.reset();
    if (c.err.empty()) {
      ASSERT_EQ(r.exitCode, 0u) << show(r);
      EXPECT_EQ(r.out, installedLine({kAllowA}));
      EXPECT_TRUE(khtest::isDir(data));
      EXPECT_TRUE(asideDataDirs().empty());
      r = prog.run({"uninstall"});
      EXPECT_EQ(r.exitCode, 0u) << show(r);
    } else {
      EXPECT_EQ(r.exitCode, 1u) << show(r);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(serviceInfo());
      EXPECT_EQ(khtest::readFile(data), "planted");
    }
    khtest::removeTree(data);
  }
}

// repair runs install elevated through the real ShellExecuteExW (Wine
// starts it without a prompt) and reports in one JSON line.
TEST_F(Install, RepairReportsTheElevatedInstall) {
  ProgramDir& prog = program("khprog");
  ExeRun r = prog.run({"repair"});
  ASSERT_EQ(r.exitCode, 0u) << show(r);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  auto info = serviceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(info->cmd, prog.exe + " run");
  // The session's user was allowed.
  auto user = winsys::CurrentUserSID();
  ASSERT_TRUE(user);
  EXPECT_NE(khtest::readFile(settingsPath()).find(*user), std::string::npos);

  // The elevated install fails: its exit code and where to look.
  ASSERT_TRUE(DeleteFileW(toWide(prog.singBox).c_str()));
  r = prog.run({"repair"});
  EXPECT_EQ(r.exitCode, 1u) << show(r);
  std::string logPath = helperDataDir() + "\\helper.log";
  std::string escaped;
  for (char c : logPath) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_EQ(r.out,
            "{\"error\":\"安装后台服务失败（退出码 1），看 " + escaped + "\",\"ok\":false}\n");

  // A declined prompt.
  std::string out, err;
  Streams io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  Status st = repairWith({}, io,
                         AdminSeams{{},
                                    [](SHELLEXECUTEINFOW*) {
                                      SetLastError(ERROR_CANCELLED);
                                      return FALSE;
                                    },
                                    {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().exitCode(), 3);
  EXPECT_EQ(out, "{\"cancelled\":true,\"ok\":false}\n");
  // Any other failure of the shell.
  out.clear();
  st = repairWith({}, io,
                  AdminSeams{{},
                             [](SHELLEXECUTEINFOW*) {
                               SetLastError(ERROR_FILE_NOT_FOUND);
                               return FALSE;
                             },
                             {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().exitCode(), 1);
  EXPECT_EQ(out.rfind("{\"error\":\"ShellExecuteEx：", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 13), ",\"ok\":false}\n") << out;
}

KH_TEST_LOCKS(Install, RepairReportsTheElevatedInstall, khtest::kAlone);

// The service manager side with a stand-in service under a test-only name.
std::string testServiceName(std::string_view what) {
  return "KhTest" + std::string(what) + std::to_string(GetCurrentProcessId());
}

class ServiceAdmin : public khtest::ServiceManagerTest {};
KH_SUITE_LOCKS(ServiceAdmin, khtest::kMachineNames);

TEST_F(ServiceAdmin, ServiceThatStopsAtOnceFailsTheInstallation) {
  const std::string name = testServiceName("Fail");
  struct Remove {
    std::string name;
    ~Remove() { (void)winsys::RemoveService(name, {}); }
  } remove{name};
  const auto t0 = std::chrono::steady_clock::now();
  Status st = winsys::InstallService(
      {}, name, name, "test", khtest::toolsDir() + "\\fake-service.exe", {name, "1066", "7"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "服务起来又停了（退出码 1066 / 7）");
  EXPECT_LT(khtest::secondsSince(t0), 8.0);

  auto removed = winsys::RemoveService(name, {});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  removed = winsys::RemoveService(name, {});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(*removed);
}

// An old service still starting (its start-up can take seconds, and it
// takes no stop meanwhile) or already stopping: the installation waits for
// it, and when it reports success the old process is gone and a new one
// runs the new command line.
TEST_F(ServiceAdmin, InstallOverAServiceStartingOrStopping) {
  const std::string fake = khtest::toolsDir() + "\\fake-service.exe";
  const struct {
    const char* what;
    const char *startMs, *stopMs;
    DWORD state;  // the old service's state when install begins
  } cases[] = {
      {"Start", "3000", "0", SERVICE_START_PENDING},
      {"Stop", "0", "3000", SERVICE_STOP_PENDING},
  };
  for (const auto& c : cases) {
    const std::string name = testServiceName(c.what);
    struct Remove {
      std::string name;
      ~Remove() { (void)winsys::RemoveService(name, {}); }
    } remove{name};
    const std::wstring cmd = toWide(quoteCmd(fake, {name, "run", c.startMs, c.stopMs}));
    ScHandle svc(CreateServiceW(scm(), toWide(name).c_str(), toWide(name).c_str(),
                                SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr));
    ASSERT_TRUE(svc) << GetLastError();
    ASSERT_TRUE(winsys::StartServiceProcess(svc.get())) << GetLastError();
    SERVICE_STATUS_PROCESS sp{};
    auto state = [&] {
      DWORD size = 0;
      QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                           sizeof sp, &size);
      return sp.dwCurrentState;
    };
    auto waitFor = [&](DWORD want) {
      for (int i = 0; i < 200 && state() != want; ++i) Sleep(25);
      return sp.dwCurrentState == want;
    };
    if (c.state == SERVICE_STOP_PENDING) {
      ASSERT_TRUE(waitFor(SERVICE_RUNNING)) << c.what << " " << sp.dwCurrentState;
      SERVICE_STATUS ignored{};
      ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &ignored)) << GetLastError();
    }
    ASSERT_TRUE(waitFor(c.state)) << c.what << " " << sp.dwCurrentState;
    Handle old = openProcess(sp.dwProcessId);
    ASSERT_TRUE(old.valid()) << c.what;
    const DWORD oldPid = sp.dwProcessId;

    std::vector<std::string> logged;
    Status st = winsys::InstallService([&](const std::string& l) { logged.push_back(l); }, name,
                                       name, "test", fake, {name, "run", "0", "0"});
    ASSERT_TRUE(st) << c.what << ": " << st.error().message();
    EXPECT_EQ(WaitForSingleObject(old.get(), 0), WAIT_OBJECT_0) << c.what << ": old still runs";
    EXPECT_EQ(state(), static_cast<DWORD>(SERVICE_RUNNING)) << c.what;
    EXPECT_NE(sp.dwProcessId, oldPid) << c.what;
    for (const auto& l : logged) EXPECT_EQ(l.find("停旧的服务"), std::string::npos) << l;
  }
}

// Another program keeps the service open: it stays marked for deletion.
TEST_F(ServiceAdmin, RemovalOfAServiceHeldOpenEndsAfterTenSeconds) {
  const std::string name = testServiceName("Held");
  const std::wstring cmd =
      toWide(quoteCmd(khtest::toolsDir() + "\\fake-service.exe", {name, "0", "0"}));
  ScHandle held(CreateServiceW(scm(), toWide(name).c_str(), toWide(name).c_str(),
                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr));
  ASSERT_TRUE(held) << GetLastError();
  const auto t0 = std::chrono::steady_clock::now();
  auto removed = winsys::RemoveService(name, {});
  const double took = khtest::secondsSince(t0);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "服务标了删除，但还没真删掉（重启电脑以后就没了）");
  EXPECT_GE(took, 9.5);
  EXPECT_LT(took, 14.0);
  held.reset();
  ScHandle gone(OpenServiceW(scm(), toWide(name).c_str(), SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone);
}

// This process's token and a standard user's (Administrators deny-only),
// as the impersonation tokens AccessCheck takes.
struct CheckTokens {
  Handle self, admin, user;
  bool ok = false;
  CheckTokens() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, self.receive()))
      return;
    admin = khtest::impersonationOf(self.get());
    Handle restrictedPrimary = khtest::restrictedToken();
    if (!restrictedPrimary.valid()) return;
    user = khtest::impersonationOf(restrictedPrimary.get());
    ok = admin.valid() && user.valid();
  }
};

// Whether token is in the well-known group; a check that cannot answer
// fails the test.
bool memberOf(HANDLE token, WELL_KNOWN_SID_TYPE group) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  BOOL member = FALSE;
  const bool checked = CreateWellKnownSid(group, nullptr, sid, &sidSize) &&
                       CheckTokenMembership(token, sid, &member);
  EXPECT_TRUE(checked) << GetLastError();
  return checked && member;
}

// A descriptor made from SDDL text; invalid when the text is not one.
winsys::LocalMem descriptorOf(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return {};
  return winsys::LocalMem(sd);
}

// One row of an access table: whether token is granted all of desired.
struct AccessCase {
  const char* what;
  HANDLE token;
  DWORD desired;
  bool granted;
};

// Whether AccessCheck grants token all of desired on sd; a check that
// cannot answer fails the test.
bool accessGranted(const winsys::LocalMem& sd, HANDLE token, DWORD desired, GENERIC_MAPPING mapping,
                   const char* what) {
  PRIVILEGE_SET privs{};
  DWORD privLen = sizeof privs, granted = 0;
  BOOL status = FALSE;
  const BOOL checked =
      AccessCheck(sd.get(), token, desired, &mapping, &privs, &privLen, &granted, &status);
  EXPECT_TRUE(checked) << what << " " << GetLastError();
  return checked && status;
}

// The program directory's descriptor, which Wine turns into mode bits: what
// it means for a real standard user's token, and for the holder rule the
// location check and doctor read a directory's entries with. Users (whom
// that token belongs to) may read and run the program and change nothing.
TEST(ProgramDirSDDL, UsersReadAndRunButChangeNothing) {
  CheckTokens t;
  ASSERT_TRUE(t.ok);
  const Handle& admin = t.admin;
  const Handle& user = t.user;
  ASSERT_TRUE(memberOf(user.get(), WinBuiltinUsersSid))
      << "the token must be one the Users entry applies to";

  const winsys::LocalMem sdOwner = descriptorOf("O:BAG:SY" + std::string(kProgramDirSDDL));
  ASSERT_TRUE(sdOwner.valid());
  const PSECURITY_DESCRIPTOR sd = sdOwner.get();
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                        FILE_ALL_ACCESS};
  const AccessCase cases[] = {
      {"administrator has everything", admin.get(), FILE_ALL_ACCESS, true},
      {"user reads and runs", user.get(), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, true},
      {"user writes a file or adds one", user.get(), FILE_WRITE_DATA, false},
      {"user appends or adds a folder", user.get(), FILE_APPEND_DATA, false},
      {"user deletes children", user.get(), FILE_DELETE_CHILD, false},
      {"user deletes or renames", user.get(), DELETE, false},
      {"user re-permissions", user.get(), WRITE_DAC, false},
      {"user takes ownership", user.get(), WRITE_OWNER, false},
      {"user changes attributes", user.get(), FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accessGranted(sdOwner, c.token, c.desired, files, c.what), c.granted) << c.what;

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl);
  std::vector<winsys::AceView> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
    winsys::LocalMem sidOwner(sid);
    DWORD mask = ace->Mask;
    MapGenericMask(&mask, &files);
    entries.push_back({fromWide(sid), mask, ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE,
                       (ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  const std::vector<std::string> trusted = {"S-1-5-18", "S-1-5-32-544",
                                            std::string(winsys::kSidTrustedInstaller)};
  const auto holder =
      winsys::otherHolder("S-1-5-32-544", entries, winsys::kProgramWriteRights, trusted);
  EXPECT_FALSE(holder) << holder->sid << " " << std::hex << holder->mask;
}

// Wine stores a service's DACL without enforcing it, so its meaning is
// checked with AccessCheck against real tokens.
TEST(ServiceSDDL, InteractiveUsersStartButDoNotStop) {
  CheckTokens t;
  ASSERT_TRUE(t.ok);
  const Handle& self = t.self;
  const Handle& admin = t.admin;
  const Handle& user = t.user;
  const bool isInteractive = memberOf(user.get(), WinInteractiveSid);

  // A service logon user: only what the SERVICE group is granted counts
  // (a restricting SID is checked on top of the token's own groups).
  BYTE service[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof service;
  ASSERT_TRUE(CreateWellKnownSid(WinServiceSid, nullptr, service, &sidSize));
  sidSize = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize));
  SID_AND_ATTRIBUTES disable{admins, 0}, restrictTo{service, 0};
  Handle servicePrimary;
  ASSERT_TRUE(CreateRestrictedToken(self.get(), 0, 1, &disable, 0, nullptr, 1, &restrictTo,
                                    servicePrimary.receive()))
      << GetLastError();
  Handle serviceUser = khtest::impersonationOf(servicePrimary.get());
  ASSERT_TRUE(serviceUser.valid());

  const winsys::LocalMem sdOwner = descriptorOf("O:SYG:SY" + std::string(winsys::kServiceSDDL));
  ASSERT_TRUE(sdOwner.valid());
  const PSECURITY_DESCRIPTOR sd = sdOwner.get();
  GENERIC_MAPPING mapping{SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | READ_CONTROL,
                          SERVICE_CHANGE_CONFIG, SERVICE_START | SERVICE_STOP, SERVICE_ALL_ACCESS};
  const AccessCase cases[] = {
      {"administrator stops", admin.get(), SERVICE_STOP, true},
      {"administrator deletes", admin.get(), DELETE, true},
      {"administrator changes the DACL", admin.get(), WRITE_DAC, true},
      {"administrator reconfigures", admin.get(), SERVICE_CHANGE_CONFIG, true},
      {"user starts", user.get(), SERVICE_START, isInteractive},
      {"user queries", user.get(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, isInteractive},
      {"user stops", user.get(), SERVICE_STOP, false},
      {"user reconfigures", user.get(), SERVICE_CHANGE_CONFIG, false},
      {"user deletes", user.get(), DELETE, false},
      {"service logon user queries", serviceUser.get(), SERVICE_QUERY_STATUS, true},
      {"service logon user starts", serviceUser.get(), SERVICE_START, false},
      {"service logon user stops", serviceUser.get(), SERVICE_STOP, false},
  };
  for (const auto& c : cases) {
    // Wine's AccessCheck ignores restricting SIDs; the SERVICE entry is
    // read directly below instead.
    if (c.token == serviceUser.get() && khtest::underWine()) continue;
    EXPECT_EQ(accessGranted(sdOwner, c.token, c.desired, mapping, c.what), c.granted) << c.what;
  }
  // The SERVICE (service logon users) entry: look, never start or stop.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl);
  bool found = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    if (!EqualSid(&ace->SidStart, service)) continue;
    found = true;
    EXPECT_EQ(ace->Mask & (SERVICE_START | SERVICE_STOP | SERVICE_CHANGE_CONFIG | DELETE), 0u);
    EXPECT_EQ(ace->Mask & (SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG),
              static_cast<DWORD>(SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kh
