// The service's socket on the real file system: its owner and mode from the
// first moment, the group that may open it, its directory's rules, what it
// does with something already at its path, and the socket the service
// manager passes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts.h"
#include "base/files.h"
#include "linsys/socket.h"
#include "linsys/users.h"
#include "linux_run.h"
#include "planted.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kh::linsys::ActivationEnv;
using kh::linsys::DialUnix;
using kh::linsys::Fd;
using kh::linsys::ListenServiceSocket;
using kh::linsys::ListenUnix;
using kh::linsys::TakeActivatedSocket;

// A group name no machine has.
const std::string kNoGroup = "kh-nogroup-" + std::to_string(::getpid());

std::string fileText(const std::string& path) {
  return kh::readFile(path).value_or("<unreadable>");
}

// Root's tests that add users and groups, and leave none of theirs in the
// account files. Other tests add and remove their own at the same time, so
// the files are not compared whole.
class ServiceSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!khtest::isRoot()) GTEST_SKIP() << "the service's socket is root's";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!khtest::isRoot()) return;
    const std::string mine = "-" + std::to_string(::getpid()) + ":";
    for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow"})
      EXPECT_EQ(fileText(file).find(mine), std::string::npos) << file;
  }

  // The names in the test's directory: nothing of the listener's own (a
  // directory it bound in) may stay.
  std::set<std::string> names(const std::string& dir) const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))  // NOLINT(concurrency-mt-unsafe): our own stream
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
    return out;
  }

  khtest::TempDir dir_{"ssock"};
  std::string path_ = dir_ / "helper.sock";
};

using khtest::ThrowAwayAccount;

// Connects to path from a child process with these ids and groups: 0, or
// the errno of the failed connect (255: the ids could not be taken).
int connectAs(const std::string& path, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only calls that are safe after a fork in a threaded process.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(255);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) ::_exit(254);
    ::_exit(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the directory's watch saw happen to name: "create", "attrib",
// "moved_to", in order.
std::vector<std::string> eventsFor(int inotify, const std::string& name) {
  std::vector<std::string> seen;
  alignas(inotify_event) char buf[8192];
  pollfd p{inotify, POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    const ssize_t n = ::read(inotify, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->len > 0 && name == e->name) {
        if (e->mask & IN_CREATE) seen.emplace_back("create");
        if (e->mask & IN_ATTRIB) seen.emplace_back("attrib");
        if (e->mask & IN_MOVED_TO) seen.emplace_back("moved_to");
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return seen;
}

// Its owner and mode are the socket's own from the moment it has its name:
// it arrives whole, and nothing about it changes afterwards. Without the
// group, root alone may open it; with it, its members too, and nobody else.
TEST_F(ServiceSocket, OwnerAndModeFromTheFirstMomentAndOnlyTheGroupGetsIn) {
  ThrowAwayAccount group = ThrowAwayAccount::group("sock");
  ASSERT_TRUE(group.ok());
  const std::string groupName = group.name();
  // No group of its own: the throw-away group is its only one.
  ThrowAwayAccount member = ThrowAwayAccount::user("sockm", {"-N", "-G", groupName});
  ASSERT_TRUE(member.ok());
  auto gid = kh::linsys::LookupGroup(groupName);
  ASSERT_TRUE(gid && *gid);
  auto user = kh::linsys::LookupUser(member.name());
  ASSERT_TRUE(user && *user);

  struct Case {
    std::string group;
    gid_t gid;
    mode_t mode;
    int memberConnect;  // 0 or the errno
  } cases[] = {
      {kNoGroup, 0, 0600, EACCES},
      {groupName, **gid, 0660, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_GE(
        ::inotify_add_watch(watch.get(), dir_.path().c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO),
        0);
    auto l = ListenServiceSocket(path_, c.group);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(eventsFor(watch.get(), "helper.sock"), std::vector<std::string>{"moved_to"});
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(names(dir_.path()), std::set<std::string>{"helper.sock"});

    EXPECT_EQ(connectAs(path_, (*user)->uid, (*user)->gid, {**gid}), c.memberConnect);
    EXPECT_EQ(connectAs(path_, khtest::kNobody, khtest::kNobody, {}), EACCES);
    EXPECT_TRUE(DialUnix(path_, 1s));
    EXPECT_EQ((*l)->addr(), path_);
    EXPECT_TRUE((*l)->close());
    EXPECT_FALSE(kh::pathExists(path_)) << "the socket outlived its listener";
  }
}

// A directory that is missing is made, its last level only, root's 0755.
TEST_F(ServiceSocket, MissingDirectoryIsMadeOnlyItsLastLevel) {
  const std::string made = dir_ / "run";
  auto l = ListenServiceSocket(made + "/helper.sock", kNoGroup);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_EQ(names(made), std::set<std::string>{"helper.sock"});

  const std::string deep = dir_ / "a/b/helper.sock";
  auto none = ListenServiceSocket(deep, kNoGroup);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "建不了套接字的目录 " + (dir_ / "a/b") + "：上一级 " + (dir_ / "a") + " 不存在");
  EXPECT_FALSE(kh::pathExists(dir_ / "a"));
}

// A directory someone else could change the socket in is refused, and
// nothing is made in it or where a link leads.
TEST_F(ServiceSocket, DirectoryOthersCouldChangeIsRefused) {
  const std::string real = dir_ / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string socketUnder;  // the socket's directory, below dir_
    std::string reason;
  } cases[] = {
      {"a link", [&](const std::string& d) { ASSERT_EQ(::symlink(real.c_str(), d.c_str()), 0); },
       "d", (dir_ / "d") + " 是链接"},
      {"a link above it",
       [&](const std::string& d) {
         ASSERT_EQ(::symlink(real.c_str(), d.c_str()), 0);
         ASSERT_EQ(::mkdir((real + "/sub").c_str(), 0755), 0);
       },
       "d/sub", (dir_ / "d") + " 是链接"},
      {"a file", [](const std::string& d) { ASSERT_TRUE(kh::writeFile(d, "x")); }, "d",
       (dir_ / "d") + " 不是目录"},
      {"group-writable",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
       },
       "d", "组或别人能写（权限 0775）"},
      {"everyone's, sticky",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       "d", "组或别人能写（权限 1777）"},
      {"another user's",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
         ASSERT_EQ(::chown(d.c_str(), khtest::kNobody, khtest::kNobody), 0);
       },
       "d", "不是 root 的（属主 uid 65534）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ / "d";
    (void)kh::removeAll(d);
    (void)kh::removeAll(real + "/sub");
    c.make(d);
    const std::string sockDir = dir_ / c.socketUnder;
    auto l = ListenServiceSocket(sockDir + "/helper.sock", kNoGroup);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "套接字的目录 " + sockDir + " 不安全：" + c.reason);
    EXPECT_EQ(names(real),
              c.socketUnder == "d/sub" ? std::set<std::string>{"sub"} : std::set<std::string>{});
    if (kh::pathExists(real + "/sub")) {
      EXPECT_EQ(names(real + "/sub"), std::set<std::string>{});
    }
  }
}

// A socket bound at path and left without listening, as a service that
// died leaves it, made another user's when owner is not root.
void leaveDeadSocket(const std::string& path, uid_t owner = 0) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
  if (owner != 0) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
  }
}

// What was at the path: a dead socket of root's goes; everything else is
// refused and stays as it was, a link's target included.
TEST_F(ServiceSocket, WhatIsAlreadyThereGoesOnlyWhenItIsRootsDeadSocket) {
  khtest::TempDir elsewhere("ssock-t");
  const std::string target = elsewhere / "dead.sock";
  leaveDeadSocket(target);
  std::unique_ptr<kh::linsys::UnixListener> live;
  const std::string p = path_;
  struct Case {
    const char* name;
    std::function<void()> put;
    std::string error;  // empty: the listen succeeds
    std::function<void()> stays;
  } cases[] = {
      {"root's dead socket", [&] { leaveDeadSocket(p); }, "", nullptr},
      {"a live socket",
       [&] {
         auto l = ListenUnix(p);
         ASSERT_TRUE(l) << l.error().message();
         live = std::move(*l);
       },
       "另一个 helper 已经在 " + p + " 上听着",
       [&] { EXPECT_TRUE(DialUnix(p, 1s)) << "the live socket went"; }},
      {"a file", [&] { ASSERT_TRUE(kh::writeFile(p, "mine")); },
       p + " 已经被一个普通文件占着，不是能清掉的旧套接字，不动它",
       [&] { EXPECT_EQ(fileText(p), "mine"); }},
      {"a directory",
       [&] {
         ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
         ASSERT_TRUE(kh::writeFile(p + "/inside", "x"));
       },
       p + " 已经被一个目录占着，不是能清掉的旧套接字，不动它",
       [&] { EXPECT_EQ(fileText(p + "/inside"), "x"); }},
      {"a link to a dead socket", [&] { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       p + " 已经被一个链接占着，不是能清掉的旧套接字，不动它",
       [&] {
         struct stat st {};
         ASSERT_EQ(::lstat(p.c_str(), &st), 0);
         EXPECT_TRUE(S_ISLNK(st.st_mode));
         ASSERT_EQ(::lstat(target.c_str(), &st), 0) << "the link was followed";
         EXPECT_TRUE(S_ISSOCK(st.st_mode));
       }},
      {"another user's dead socket", [&] { leaveDeadSocket(p, khtest::kNobody); },
       p + " 已经被uid 65534 的套接字占着，不是能清掉的旧套接字，不动它",
       [&] {
         struct stat st {};
         ASSERT_EQ(::lstat(p.c_str(), &st), 0);
         EXPECT_TRUE(S_ISSOCK(st.st_mode));
         EXPECT_EQ(st.st_uid, khtest::kNobody);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)kh::removeAll(p);
    c.put();
    auto l = ListenServiceSocket(p, kNoGroup);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().message();
      EXPECT_TRUE(DialUnix(p, 1s)) << "the new socket does not answer";
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), c.error);
      c.stays();
    }
    EXPECT_EQ(names(dir_.path()), std::set<std::string>{"helper.sock"});
  }
}

// An environment of the test's own.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  ActivationEnv env(int fd) {
    ActivationEnv e;
    e.get = [this](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.unset = [this](const char* n) { vars.erase(n); };
    e.pid = 4242;
    e.firstFd = fd;
    return e;
  }
};

// The service manager's variables: ours only with our pid, exactly one
// descriptor, and gone from the environment whatever they said.
TEST(SocketActivation, TakesExactlyOnePassedSocketAndClearsTheVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool taken;
    std::string error;
  } cases[] = {
      {"none", {}, false, ""},
      {"another process's", {{"LISTEN_PID", "4243"}, {"LISTEN_FDS", "1"}}, false, ""},
      {"no pid", {{"LISTEN_FDS", "1"}, {"LISTEN_FDNAMES", "x"}}, false, ""},
      {"ours",
       {{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "1"}, {"LISTEN_FDNAMES", "helper"}},
       true,
       ""},
      {"two",
       {{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "2"}},
       false,
       "服务管理器传来的套接字要正好一个（LISTEN_FDS=\"2\"）"},
      {"none passed",
       {{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "0"}},
       false,
       "服务管理器传来的套接字要正好一个（LISTEN_FDS=\"0\"）"},
      {"not a number",
       {{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "1x"}},
       false,
       "服务管理器传来的套接字要正好一个（LISTEN_FDS=\"1x\"）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without close-on-exec, as a service manager passes it.
    const int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    Fd mine(raw);
    FakeEnv fake{c.vars};
    fake.vars["OTHER"] = "kept";
    auto got = TakeActivatedSocket(fake.env(raw));
    EXPECT_EQ(fake.vars, (std::map<std::string, std::string>{{"OTHER", "kept"}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.taken);
    EXPECT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, c.taken ? FD_CLOEXEC : 0);
    if (c.taken) {
      EXPECT_EQ((*got)->get(), raw);
      (void)mine.release();  // now the taken one's
    }
  }
}

// Only a listening Unix stream socket is served as it was passed.
TEST(SocketActivation, AdoptsOnlyAListeningUnixStreamSocket) {
  khtest::TempDir dir("act");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  struct Case {
    const char* name;
    std::function<Fd()> make;
    std::string error;
  } cases[] = {
      {"a datagram socket", [] { return Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)); },
       "套接字不是 Unix 流套接字：P"},
      {"a TCP listener",
       [] {
         Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
             ::listen(fd.get(), 1) != 0)
           return Fd();
         return fd;
       },
       "套接字不是 Unix 流套接字：P"},
      {"not a socket", [&] { return Fd(::dup(pipeRead.get())); },
       "getsockopt P：" + kh::errnoText(ENOTSOCK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = c.make();
    ASSERT_TRUE(fd);
    auto l = kh::linsys::AdoptUnixListener(std::move(fd), "P");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), c.error);
  }
}

}  // namespace
