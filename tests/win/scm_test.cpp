// The helper as a real service of the service control manager: installed
// with test-only paths, started, used over its pipe, stopped and deleted.
// A service has no standard handles, so its log goes to helper.log.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "base/cmdline.h"
#include "cmd/client.h"
#include "cmd/paths.h"
#include "eventually.h"
#include "machine_fixture.h"
#include "pipe_fixture.h"
#include "run_exe.h"
#include "test_locks.h"
#include "winsys/proc.h"
#include "winsys/service.h"
#include "winsys/util.h"
#include "winsys_fixture.h"

namespace kh {
namespace {

using namespace std::chrono_literals;
using khtest::TempDir;
using winsys::fromWide;
using winsys::toWide;

using winsys::ScHandle;

DWORD serviceState(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
}

bool waitState(SC_HANDLE svc, DWORD want, std::chrono::seconds limit) {
  return khtest::eventually([&] { return serviceState(svc) == want; }, limit, 50ms);
}

// The part of a file that was written after `from` bytes.
std::string tail(const std::string& path, size_t from) {
  const std::string all = khtest::readFile(path);
  return all.size() > from ? all.substr(from) : std::string();
}

size_t lineAt(const std::string& text, std::string_view line) {
  const size_t at = text.find(line);
  return at == std::string::npos ? SIZE_MAX : at;
}

// A demand-start service of this test's, stopped and deleted at the end.
class TestService {
 public:
  TestService(SC_HANDLE scm, const std::wstring& name, const std::string& cmd)
      : svc_(CreateServiceW(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            toWide(cmd).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)) {}
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;
  ~TestService() {
    if (!svc_) return;
    SERVICE_STATUS st{};
    ControlService(svc_.get(), SERVICE_CONTROL_STOP, &st);
    DeleteService(svc_.get());
  }
  SC_HANDLE get() const { return svc_.get(); }

 private:
  ScHandle svc_;
};

class ServiceScm : public khtest::ServiceManagerTest {};
KH_SUITE_LOCKS(ServiceScm, khtest::kMachineNames);

TEST_F(ServiceScm, ServesStopsItsChildAndLogsToTheFile) {
  TempDir dir("scm");
  const std::string pipe = khtest::pipeName("scm");
  const std::string state = dir / "state";
  const std::string exe = fromWide(helperExe());
  const std::string cmd =
      quoteCmd(exe, {"run", "--socket", pipe, "--singbox", khtest::fakeSingbox(), "--state", state,
                     "--settings", dir / "helper.json"});
  const std::wstring name = L"KhTest" + std::to_wstring(GetCurrentProcessId());
  TestService svc(scm(), name, cmd);
  ASSERT_TRUE(svc.get()) << GetLastError();

  const std::string log = defaultLogPath();
  const size_t logFrom = khtest::readFile(log).size();
  ASSERT_TRUE(winsys::StartServiceProcess(svc.get())) << GetLastError();
  ASSERT_TRUE(waitState(svc.get(), SERVICE_RUNNING, 30s));

  // The pipe comes up after the service reports running.
  Result<Response> hello = Error("not tried");
  khtest::eventually([&] { return bool(hello = call(pipe, "hello", std::nullopt, 5s)); }, 30s,
                     100ms);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_TRUE(hello->ok);

  // No Clash API: the start waits its whole (short) wait time.
  const std::string config = R"({"config":{"log":{"level":"info"},"fake":{}},"wait_ms":300})";
  auto started = call(pipe, "start", config, 30s);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->ok) << started->error->message;
  const std::string pid = khtest::readFile(state + "\\core.pid");
  ASSERT_FALSE(pid.empty());
  const int childPid = std::stoi(pid);
  EXPECT_TRUE(winsys::ProcessAlive(childPid));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(waitState(svc.get(), SERVICE_STOPPED, 30s));
  // The service stopped its child before it ended (3 s grace, then by force
  // where CTRL_BREAK is not delivered).
  EXPECT_FALSE(winsys::ProcessAlive(childPid));

  const std::string text = tail(log, logFrom);
  const size_t up = lineAt(text, "kestrune-helper 1.0.0 起来了：" + pipe);
  const size_t stopped = lineAt(text, "sing-box 停了（helper 退出）");
  const size_t down = lineAt(text, "kestrune-helper 退出");
  EXPECT_NE(up, SIZE_MAX) << text;
  EXPECT_LT(up, stopped) << text;
  EXPECT_LT(stopped, down) << text;
}

// The installed program under the service manager, with a data directory
// it cannot secure: a directory of its own account's (every directory is,
// under Wine) holding a link that cannot be removed as itself, so it must
// go aside, and held open so it cannot. The run stops before any file work:
// no run directory appears, no stale pid file is read.
TEST_F(ServiceScm, NoFileWorkWhenTheDataDirectoryCannotBeSecured) {
  if (!khtest::underWine()) GTEST_SKIP() << "plants a Unix symbolic link";
  const std::string data = helperDataDir();
  khtest::removeTree(data);
  ASSERT_TRUE(CreateDirectoryW(toWide(data).c_str(), nullptr));
  struct Clean {
    std::string data;
    ~Clean() { khtest::removeTree(data); }
  } clean{data};
  TempDir outside("scm-out");
  khtest::writeFile(outside / "target.txt", "keep");
  khtest::UnixLink link(outside / "target.txt", data + "\\helper.json");
  ASSERT_TRUE(link.made());
  winsys::Handle held(CreateFileW(toWide(data).c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(held.valid()) << GetLastError();

  const std::string pipe = khtest::pipeName("scm-unsafe");
  const std::string cmd = quoteCmd(fromWide(helperExe()),
                                   {"run", "--socket", pipe, "--singbox", khtest::fakeSingbox()});
  const std::wstring name = L"KhTestUnsafe" + std::to_wstring(GetCurrentProcessId());
  TestService svc(scm(), name, cmd);
  ASSERT_TRUE(svc.get()) << GetLastError();
  // It may stop before the manager took it as started.
  winsys::StartServiceProcess(svc.get());
  EXPECT_TRUE(waitState(svc.get(), SERVICE_STOPPED, 30s));
  EXPECT_FALSE(khtest::exists(data + "\\helper"));
  EXPECT_TRUE(khtest::exists(data + "\\helper.json"));
  EXPECT_EQ(khtest::readFile(outside / "target.txt"), "keep");
}

}  // namespace
}  // namespace kh
