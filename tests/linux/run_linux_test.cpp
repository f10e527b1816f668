// The Linux service from the outside: run on a socket of the test's own,
// asked through ctl as root and as another user, stopped by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "linsys/fd.h"
#include "linsys/users.h"
#include "linux_run.h"
#include "linux_service.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

// What starts the program (its words before the program's), when not the
// test itself, and what is added to this process's environment for it.
struct Launcher {
  std::vector<std::string> words;
  std::vector<std::string> env;
};

// kestrune-helper run in the background, its standard error in a file.
class Service : public khtest::ServiceProcess {
 public:
  Service(const khtest::TempDir& dir, const std::string& settings, const Launcher& launcher = {})
      : ServiceProcess(argvFor(dir, settings, launcher), dir / "helper.sock", dir / "helper.log",
                       launcher.env) {}

 private:
  static std::vector<std::string> argvFor(const khtest::TempDir& dir, const std::string& settings,
                                          const Launcher& launcher) {
    std::vector<std::string> argv = launcher.words;
    for (std::string word :
         {helperExe(), std::string("run"), std::string("--socket"), dir / "helper.sock",
          std::string("--state"), dir / "state", std::string("--singbox"),
          khtest::toolsDir() + "/fake-singbox", std::string("--settings"), settings})
      argv.push_back(std::move(word));
    return argv;
  }
};

// The service answers root and the users helper.json allows, and stops on
// the stop signals with the closing lines.
TEST(LinuxRun, ServesOnItsSocketAndStopsOnSignal) {
  if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    khtest::TempDir dir("run");
    // Another user reaches the socket only through a folder it may search.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string settings = dir / "helper.json";
    ASSERT_TRUE(kh::writeFile(settings, R"({"allow_uids":[65534]})"));
    Service svc(dir, settings);
    ASSERT_TRUE(svc.up()) << svc.log();

    const auto hello = svc.ctl({"hello"});
    EXPECT_EQ(hello.status, 0) << show(hello);
    EXPECT_NE(hello.out.find("\"os\": \"linux\""), std::string::npos) << hello.out;
    EXPECT_NE(hello.out.find("\"uid\": 0"), std::string::npos) << hello.out;

    // Root's, and only root's or the group's from the start; a user
    // outside the group cannot open it.
    struct stat st {};
    ASSERT_EQ(::lstat(svc.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    auto group = kh::linsys::LookupGroup("kestrune");
    ASSERT_TRUE(group);
    EXPECT_EQ(st.st_gid, group->value_or(0));
    EXPECT_EQ(st.st_mode & 07777, *group ? 0660u : 0600u);
    const auto outsider = svc.ctl(
        {"status"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(outsider.status, 1) << show(outsider);
    EXPECT_NE(outsider.err.find("connect " + svc.socket() + "：" + kh::errnoText(EACCES)),
              std::string::npos)
        << show(outsider);

    // Allowed by uid, and refused once the settings no longer list it:
    // they are read for each connection. The socket is opened to everyone
    // here, so that the service's own decision is what is seen.
    ASSERT_EQ(::chmod(svc.socket().c_str(), 0666), 0);
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    const auto allowed = svc.ctl({"status"}, nobody);
    EXPECT_EQ(allowed.status, 0) << show(allowed);
    ASSERT_TRUE(kh::writeFile(settings, R"({"allow_uids":[1000]})"));
    const auto refused = svc.ctl({"status"}, nobody);
    EXPECT_EQ(refused.status, 1) << show(refused);
    EXPECT_NE(refused.out.find("\"code\": \"forbidden\""), std::string::npos) << refused.out;

    EXPECT_EQ(svc.stop(sig), 0) << svc.log();
    const std::string log = svc.log();
    EXPECT_NE(
        log.find(std::string("收到 ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + "，收尾退出"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("kestrune-helper 退出"), std::string::npos) << log;
    EXPECT_FALSE(kh::pathExists(svc.socket()));
  }
}

// Under socket activation the socket passed is served as it is, out of
// every child's reach, and its name stays when the service ends; a second
// run on the same path meanwhile is refused and leaves the first serving.
TEST(LinuxRun, ServesThePassedSocketAndASecondRunIsRefused) {
  if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
  khtest::TempDir dir("run");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string settings = dir / "helper.json";
  // It binds the socket and starts the service at the first connection.
  Service svc(dir, settings,
              Launcher{{"/usr/bin/systemd-socket-activate", "--listen", dir / "helper.sock"}, {}});
  ASSERT_TRUE(svc.up()) << svc.log();
  EXPECT_NE(svc.log().find("起来了：" + svc.socket() + "，"), std::string::npos) << svc.log();

  // The passed descriptor is close-on-exec now.
  const std::string info =
      kh::readFile("/proc/" + std::to_string(svc.pid()) + "/fdinfo/3").value_or("");
  const size_t at = info.find("flags:");
  ASSERT_NE(at, std::string::npos) << info;
  EXPECT_NE(std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC, 0u) << info;

  const auto second =
      runProgram({helperExe(), "run", "--socket", svc.socket(), "--state", dir / "state2",
                  "--singbox", khtest::toolsDir() + "/fake-singbox", "--settings", settings});
  EXPECT_EQ(second.status, 1) << show(second);
  EXPECT_NE(second.err.find("监听 " + svc.socket() + " 失败：另一个 helper 已经在 " + svc.socket() +
                            " 上听着"),
            std::string::npos)
      << show(second);
  const auto hello = svc.ctl({"hello"});
  EXPECT_EQ(hello.status, 0) << show(hello);

  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
  struct stat st {};
  EXPECT_EQ(::lstat(svc.socket().c_str(), &st), 0) << "the passed socket's name was removed";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// sing-box never runs as root: without its own user a start fails and
// nothing is launched.
TEST(LinuxRun, StartWithoutSingBoxsUserFails) {
  if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
  auto user = kh::linsys::LookupUser("kestrune-core");
  ASSERT_TRUE(user);
  if (*user) GTEST_SKIP() << "kestrune-core exists on this machine";
  khtest::TempDir dir("run");
  Service svc(dir, dir / "helper.json");
  ASSERT_TRUE(svc.up()) << svc.log();
  const auto r = svc.ctl({"start", R"({"config":{"log":{"level":"info"}}})"});
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_NE(r.out.find("没有用户 kestrune-core：sing-box 不用 root 跑，这个用户由 kestrune-helper "
                       "install 建"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(kh::pathExists(dir / "state/core.pid"));
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

// Under systemd: READY=1 once the socket answers, STOPPING=1 when the stop
// begins, each one datagram.
TEST(LinuxRun, TellsTheServiceManagerWhenReadyAndStopping) {
  if (!khtest::isRoot()) GTEST_SKIP() << "the service is root's";
  khtest::TempDir dir("run");
  const std::string notifyPath = dir / "notify.sock";
  kh::linsys::Fd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  notifyPath.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(notify.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const auto next = [&]() -> std::string {
    pollfd p{notify.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "(nothing)";
    char buf[256];
    const ssize_t n = ::recv(notify.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
  };
  Service svc(dir, dir / "helper.json", Launcher{{}, {"NOTIFY_SOCKET=" + notifyPath}});
  EXPECT_EQ(next(), "READY=1") << svc.log();
  // Ready means served: the first request after it is answered.
  const auto hello = svc.ctl({"hello"});
  EXPECT_EQ(hello.status, 0) << show(hello);
  ::kill(svc.pid(), SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1") << svc.log();
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
