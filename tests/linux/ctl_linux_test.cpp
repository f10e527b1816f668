// ctl of the Linux program against sockets served in the test: the answer
// of root's server printed, a server of any other user refused before a
// byte is sent, and the ways of finding nobody there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/stream.h"
#include "cmd/client.h"
#include "linsys/socket.h"
#include "linux_run.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

using kh::linsys::Fd;
using khtest::helperExe;
using khtest::runProgram;
using khtest::show;

// What the server in the test answers to anything.
constexpr std::string_view kAnswer =
    R"({"id":1,"ok":true,"result":{"version":"1.0.0","protocol":1,"os":"linux"}})";

// Serves one connection on a thread of its own: reads the request line and
// answers kAnswer, or closes at once. The line it got, or what went wrong.
std::future<std::string> serveOnce(kh::linsys::UnixListener& l, bool answer) {
  return std::async(std::launch::async, [&l, answer]() -> std::string {
    auto s = l.accept();
    if (!s) return "<" + s.error().message() + ">";
    if (!answer) {
      (void)(*s)->close();
      return "";
    }
    (*s)->setTimeout(std::chrono::seconds(10));
    kh::LineReader r(**s);
    auto line = r.readLine();
    const std::string reply = std::string(kAnswer) + "\n";
    (void)(*s)->write(reply.data(), reply.size());
    return line ? *line : "<" + line.error().message() + ">";
  });
}

TEST(LinuxCtl, RootsServerIsAskedAndItsAnswerPrinted) {
  khtest::TempDir dir("ctl");
  const std::string path = dir / "helper.sock";
  auto l = kh::linsys::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  auto served = serveOnce(**l, true);
  const auto r = runProgram({helperExe(), "ctl", "hello", "--socket", path});
  if (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) (void)(*l)->close();
  EXPECT_EQ(served.get(), R"({"id":1,"method":"hello","params":null})");
  ASSERT_TRUE(r.ok) << show(r);
  EXPECT_EQ(r.status, 0) << show(r);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"id\": 1,\n"
            "  \"ok\": true,\n"
            "  \"result\": {\n"
            "    \"version\": \"1.0.0\",\n"
            "    \"protocol\": 1,\n"
            "    \"os\": \"linux\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST(LinuxCtl, ServerThatClosesAtOnceIsReportedAsFull) {
  khtest::TempDir dir("ctl");
  const std::string path = dir / "helper.sock";
  auto l = kh::linsys::ListenUnix(path);
  ASSERT_TRUE(l) << l.error().message();
  auto served = serveOnce(**l, false);
  const auto r = runProgram({helperExe(), "ctl", "status", "--socket", path});
  if (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) (void)(*l)->close();
  EXPECT_EQ(served.get(), "");
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune-helper: " + std::string(kh::kNoSlotText) + "\n");
}

// A server of another user, listening in a directory it owns: it counts the
// bytes it receives on the one connection it accepts until the client
// closes, and answers that count through a pipe. Killed and reaped at the
// latest when this goes.
class ForeignServer {
 public:
  explicit ForeignServer(const std::string& path) {
    int ready[2], count[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(count, O_CLOEXEC) != 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork in a threaded process.
      ::close(ready[0]);
      ::close(count[0]);
      unsigned char step = 0;
      auto fail = [&](unsigned char s) {
        (void)!::write(ready[1], &s, 1);
        ::_exit(1);
      };
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(khtest::kNobody, khtest::kNobody, khtest::kNobody) != 0 ||
          ::setresuid(khtest::kNobody, khtest::kNobody, khtest::kNobody) != 0)
        fail(1);
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail(2);
      if (::chmod(a.sun_path, 0666) != 0 || ::listen(s, 4) != 0) fail(3);
      (void)!::write(ready[1], &step, 1);
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) ::_exit(2);
      const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      uint32_t got = 0;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20000) != 1) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
      }
      (void)!::write(count[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(count[1]);
    ready_.reset(ready[0]);
    count_.reset(count[0]);
  }
  ~ForeignServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  // 0 once it listens; else the step that failed, or -1.
  int waitListening() {
    pollfd p{ready_.get(), POLLIN, 0};
    unsigned char step = 255;
    if (::poll(&p, 1, 10000) == 1 && ::read(ready_.get(), &step, 1) == 1) return step;
    return -1;
  }
  // The bytes it received, or -1 when it did not say.
  long received() {
    pollfd p{count_.get(), POLLIN, 0};
    uint32_t n = 0;
    if (::poll(&p, 1, 20000) == 1 && ::read(count_.get(), &n, sizeof n) == sizeof n) return n;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  Fd ready_, count_;
};

TEST(LinuxCtl, ServerOfAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (!khtest::isRoot()) GTEST_SKIP() << "a server of another user needs root to become one";
  khtest::TempDir dir("ctl");
  const std::string own = dir / "nobody";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), khtest::kNobody, khtest::kNobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = own + "/helper.sock";
  ForeignServer server(path);
  ASSERT_EQ(server.waitListening(), 0);
  const auto r = runProgram({helperExe(), "ctl", "--socket", path, "hello"});
  ASSERT_TRUE(r.ok) << show(r);
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune-helper: 套接字 " + path + " 的另一端不是 root（uid 65534），不跟它说话\n");
  EXPECT_EQ(server.received(), 0) << "the request reached the other user's server";
}

TEST(LinuxCtl, NobodyThereNamesThePathAndTheReason) {
  khtest::TempDir dir("ctl");
  const std::string none = dir / "none.sock", stale = dir / "stale.sock", file = dir / "file",
                    underFile = file + "/helper.sock";
  {
    // Bound and never listened on: what a service that died leaves.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    stale.copy(a.sun_path, sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {none, "服务没在跑：connect " + none + "：" + kh::errnoText(ENOENT)},
      {stale, "服务没在跑：connect " + stale + "：" + kh::errnoText(ECONNREFUSED)},
      // Any other failure as it is.
      {underFile, "connect " + underFile + "：" + kh::errnoText(ENOTDIR)},
  };
  for (const Case& c : cases) {
    const auto r = runProgram({helperExe(), "ctl", "hello", "--socket", c.path});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.status, 1) << show(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune-helper: " + c.err + "\n");
  }
}

// Without --socket, ctl dials the service's own socket.
TEST(LinuxCtl, DialsTheServicesSocketByDefault) {
  struct stat st {};
  if (::lstat("/run/kestrune/helper.sock", &st) == 0) GTEST_SKIP() << "a service runs here";
  const auto r = runProgram({helperExe(), "ctl", "hello"});
  ASSERT_TRUE(r.ok) << show(r);
  EXPECT_EQ(r.status, 1) << show(r);
  EXPECT_EQ(r.err, "kestrune-helper: 服务没在跑：connect /run/kestrune/helper.sock：" +
                       kh::errnoText(ENOENT) + "\n");
}

}  // namespace
