// The Unix socket transport on real sockets: names, listener, transfers,
// deadlines, close, dial, and the portable server over it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "eventually.h"
#include "linsys/socket.h"
#include "mem_pipe.h"
#include "server_fixture.h"
#include "service/server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kh::ErrorKind;
using kh::StreamClock;
using kh::linsys::DialUnix;
using kh::linsys::Fd;
using kh::linsys::ListenUnix;
using kh::linsys::UnixConn;
using kh::linsys::UnixListener;

// A listener in a directory of the test's own with one connection accepted:
// server end and client end.
struct Pair {
  khtest::TempDir dir{"sock"};
  std::string path = dir / "s.sock";
  std::unique_ptr<UnixListener> listener;
  std::unique_ptr<kh::Stream> server;
  std::unique_ptr<UnixConn> client;

  Pair() {
    auto l = ListenUnix(path);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener = std::move(*l);
    auto c = DialUnix(path, 2s);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return;
    client = std::move(*c);
    auto s = listener->accept();
    EXPECT_TRUE(s) << s.error().message();
    if (s) server = std::move(*s);
  }
  bool ok() const { return server && client; }
};

std::string readSome(kh::Stream& s) {
  char buf[256];
  auto n = s.read(buf, sizeof buf);
  return n ? std::string(buf, *n) : "<" + n.error().message() + ">";
}

bool writeAll(kh::Stream& s, std::string_view text) {
  auto n = s.write(text.data(), text.size());
  return n && *n == text.size();
}

// Bytes waiting to be read on a socket.
int pending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// The descriptors this process has open now.
std::set<int> openFds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  while (const dirent* e = ::readdir(d))  // NOLINT(concurrency-mt-unsafe): our own stream
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  const int own = ::dirfd(d);
  ::closedir(d);
  fds.erase(own);
  return fds;
}

// A socket bound at path and left behind without listening: what a service
// that died leaves.
void leaveStaleSocket(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
}

TEST(UnixName, RefusesWhatIsNoNameInTheFileSystem) {
  const std::string longest(107, 'x');
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "套接字要是文件系统里的路径：\"\""},
      {std::string("\0abstract", 9), "套接字要是文件系统里的路径：\"\\x00abstract\""},
      {std::string("/tmp/a\0b", 8), "套接字要是文件系统里的路径：\"/tmp/a\\x00b\""},
      {"/" + longest, "套接字路径太长（最多 107 字节）：/" + longest},
  };
  for (const Case& c : cases) {
    auto l = ListenUnix(c.path);
    ASSERT_FALSE(l) << c.message;
    EXPECT_EQ(l.error().message(), c.message);
    auto d = DialUnix(c.path, 100ms);
    ASSERT_FALSE(d) << c.message;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(UnixListen, TakenNameIsAnErrorAndStaysAsItWas) {
  khtest::TempDir dir("sock");
  const std::string file = dir / "file", live = dir / "live";
  std::ofstream(file) << "mine";
  auto first = ListenUnix(live);
  ASSERT_TRUE(first) << first.error().message();
  for (const std::string& path : {file, live}) {
    auto l = ListenUnix(path);
    ASSERT_FALSE(l) << path;
    EXPECT_EQ(l.error().errnoCode(), EADDRINUSE);
    EXPECT_EQ(l.error().message(), "bind " + path + "：" + kh::errnoText(EADDRINUSE));
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  // The failed second listen did not take the first one's name away.
  auto c = DialUnix(live, 1s);
  EXPECT_TRUE(c) << c.error().message();
}

TEST(UnixListen, CloseRemovesItsOwnSocketAndNothingPutInItsPlace) {
  khtest::TempDir dir("sock");
  const std::string path = dir / "s.sock";
  struct stat st {};
  {
    auto l = ListenUnix(path);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_TRUE((*l)->close());
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the socket outlived its listener";
  }
  // Replaced by another socket, then by a file: neither is removed.
  auto l = ListenUnix(path);
  ASSERT_TRUE(l);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = ListenUnix(path);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*l)->close());
  EXPECT_TRUE(DialUnix(path, 1s)) << "the other listener's socket went";
  l = ListenUnix(dir / "t.sock");
  ASSERT_TRUE(l);
  ASSERT_EQ(::unlink((dir / "t.sock").c_str()), 0);
  std::ofstream(dir / "t.sock") << "x";
  l->reset();
  EXPECT_EQ(::lstat((dir / "t.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(UnixListen, AdoptedSocketIsServedAndItsNameLeftAlone) {
  khtest::TempDir dir("sock");
  const std::string path = dir / "s.sock";
  // Bound and listening already, as the service manager passes it; a
  // backlog of 0 holds one waiting client.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  Fd notListening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto refused = kh::linsys::AdoptUnixListener(std::move(notListening), path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "套接字没在监听：" + path);
  ASSERT_EQ(::listen(fd.get(), 0), 0);
  auto l = kh::linsys::AdoptUnixListener(std::move(fd), path);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->addr(), path);

  auto first = DialUnix(path, 1s);  // waits in the queue, which is now full
  ASSERT_TRUE(first) << first.error().message();
  const auto t0 = StreamClock::now();
  auto second = DialUnix(path, 300ms);
  const auto took = StreamClock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().errnoCode(), EAGAIN);
  EXPECT_EQ(second.error().message(), "connect " + path + "：" + kh::errnoText(EAGAIN));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // Room appears once the first is accepted, and the retry gets in.
  auto dialing = std::async(std::launch::async, [&] { return DialUnix(path, 5s); });
  std::this_thread::sleep_for(100ms);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  auto c = dialing.get();
  ASSERT_TRUE(c) << c.error().message();
  auto s2 = (*l)->accept();
  ASSERT_TRUE(s2);
  ASSERT_TRUE(writeAll(**c, "retried"));
  EXPECT_EQ(readSome(**s2), "retried");
  EXPECT_TRUE((*l)->close());
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "an adopted socket's name was removed";
}

// Nothing the transport opens reaches a program this process starts.
TEST(UnixListen, EveryDescriptorIsCloseOnExec) {
  const std::set<int> before = openFds();
  Pair p;
  ASSERT_TRUE(p.ok());
  for (int fd : openFds()) {
    if (before.count(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
  }
}

TEST(UnixAccept, ClientBeforeAcceptIsServedAndBytesFlowBothWays) {
  Pair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(writeAll(*p.client, "ping\n"));
  EXPECT_EQ(readSome(*p.server), "ping\n");
  ASSERT_TRUE(writeAll(*p.server, "pong\n"));
  EXPECT_EQ(readSome(*p.client), "pong\n");
  EXPECT_EQ(p.listener->addr(), p.path);
  EXPECT_EQ(p.client->name(), p.path);
}

TEST(UnixAccept, ConnectionsOutliveTheListener) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.listener.reset();
  ASSERT_TRUE(writeAll(*p.client, "still"));
  EXPECT_EQ(readSome(*p.server), "still");
}

TEST(UnixAcceptConcurrent, CloseWakesAWaitingAcceptAndLaterAcceptsFailAtOnce) {
  khtest::TempDir dir("sock");
  auto l = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE((*l)->close());
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed));
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_TRUE((*l)->close());
  auto again = (*l)->accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Closed));
}

TEST(UnixConnIo, EmptyBufferReadsNothingEvenAfterClose) {
  Pair p;
  ASSERT_TRUE(p.ok());
  char buf[1];
  for (int round = 0; round < 2; ++round) {
    auto n = p.server->read(buf, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(p.server->close());
  }
}

// A read waiting for data ends with what ended it, and what follows holds
// for the connection afterwards.
TEST(UnixConnConcurrent, BlockedReadEndsWithWhatEndedIt) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> end;
    ErrorKind kind;
    const char* message;
    std::function<void(Pair&)> after;
  } cases[] = {
      {"peer closes", [](Pair& p) { p.client.reset(); }, ErrorKind::Eof, "EOF",
       [](Pair& p) {
         // EPIPE, and no SIGPIPE to end this process.
         auto w = p.server->write("x", 1);
         ASSERT_FALSE(w);
         EXPECT_TRUE(w.error().is(ErrorKind::Eof)) << w.error().message();
       }},
      {"peer closes with our bytes unread",
       [](Pair& p) {
         // Its end goes with data in it: the kernel resets the connection.
         ASSERT_TRUE(writeAll(*p.server, "unread"));
         ASSERT_TRUE(khtest::eventually([&] { return pending(p.client->fd()) > 0; }, 2s));
         p.client.reset();
       },
       ErrorKind::Eof, "EOF", nullptr},
      {"deadline already past", [](Pair& p) { p.server->setReadDeadline(StreamClock::now() - 1s); },
       ErrorKind::Timeout, "i/o timeout",
       [](Pair& p) {
         // Data waiting makes no difference while the direction is expired.
         ASSERT_TRUE(writeAll(*p.client, "data"));
         char buf[16];
         auto again = p.server->read(buf, sizeof buf);
         ASSERT_FALSE(again);
         EXPECT_TRUE(again.error().is(ErrorKind::Timeout));
         // The other direction is unaffected.
         ASSERT_TRUE(writeAll(*p.server, "w"));
         p.server->setReadDeadline(kh::kNoDeadline);
         EXPECT_EQ(readSome(*p.server), "data");
       }},
      {"deadline reached while it waits", [](Pair& p) { p.server->setReadTimeout(150ms); },
       ErrorKind::Timeout, "i/o timeout", nullptr},
      {"a far deadline moved near",
       [](Pair& p) {
         p.server->setReadTimeout(20s);
         std::this_thread::sleep_for(50ms);
         p.server->setReadTimeout(100ms);
       },
       ErrorKind::Timeout, "i/o timeout", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.ok());
    auto blocked = std::async(std::launch::async, [&] {
      char buf[16];
      return p.server->read(buf, sizeof buf);
    });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    c.end(p);
    if (blocked.wait_for(10s) != std::future_status::ready) {
      (void)p.server->close();  // lets the read go, or the failure would hang
      FAIL() << "the read went on";
    }
    auto r = blocked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.kind)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.message);
    if (c.after) c.after(p);
  }
}

TEST(UnixConnConcurrent, CloseDuringBlockedReadAndWrite) {
  Pair p;
  ASSERT_TRUE(p.ok());
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->read(buf, sizeof buf);
  });
  // The peer does not read: a write larger than the socket's buffers blocks.
  const std::string big(8 << 20, 'x');
  auto writing =
      std::async(std::launch::async, [&] { return p.server->write(big.data(), big.size()); });
  // The write is under way once its first bytes reach the client.
  ASSERT_TRUE(khtest::eventually([&] { return pending(p.client->fd()) > 0; }, 2s));
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(p.server->close());
  // close returned after both transfers came back; their futures are set a
  // moment after the transfers release the connection, so allow for that.
  EXPECT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(writing.wait_for(2s), std::future_status::ready);
  for (auto* f : {&reading, &writing}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().message();
  }
  // The peer sees the end once what was sent is read.
  char sink[65536];
  for (;;) {
    auto n = p.client->read(sink, sizeof sink);
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrorKind::Eof)) << n.error().message();
      break;
    }
  }
  EXPECT_TRUE(p.server->close());
  char buf[4];
  auto r = p.server->read(buf, sizeof buf);
  auto w = p.server->write("x", 1);
  ASSERT_FALSE(r);
  ASSERT_FALSE(w);
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_TRUE(w.error().is(ErrorKind::Closed));
  p.server->setDeadline(StreamClock::now());  // harmless after close
}

TEST(UnixConnConcurrent, LargeWriteArrivesWhole) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto writing =
      std::async(std::launch::async, [&] { return p.client->write(big.data(), big.size()); });
  std::string got;
  char buf[65536];
  while (got.size() < big.size()) {
    auto n = p.server->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  auto w = writing.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(got, big);
}

// Only the last deadline counts, whether it moved later, earlier, or came
// after a clear.
TEST(UnixDeadline, TheLastDeadlineSetGoverns) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> timeouts;  // 0: cleared
  } cases[] = {
      {"one", {150ms}},
      {"later", {100ms, 400ms}},
      {"earlier", {20s, 150ms}},
      {"cleared", {100ms, 0ms, 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.ok());
    StreamClock::time_point t0;
    for (auto d : c.timeouts) {
      t0 = StreamClock::now();
      if (d.count() == 0)
        p.server->setReadDeadline(kh::kNoDeadline);
      else
        p.server->setReadTimeout(d);
    }
    char buf[16];
    auto r = p.server->read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
    const auto took = StreamClock::now() - t0;
    EXPECT_GE(took, c.timeouts.back());
    EXPECT_LT(took, c.timeouts.back() + 5s);
  }
}

TEST(UnixDeadline, ClearedDeadlineLetsALateWriterThrough) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.server->setReadTimeout(100ms);
  p.server->setReadDeadline(kh::kNoDeadline);
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return writeAll(*p.client, "late");
  });
  EXPECT_EQ(readSome(*p.server), "late");
  EXPECT_TRUE(later.get());
}

TEST(UnixDeadline, WriteDeadlineEndsABlockedWrite) {
  Pair p;
  ASSERT_TRUE(p.ok());
  const std::string big(8 << 20, 'y');
  p.server->setDeadline(StreamClock::now() + 200ms);
  auto w = p.server->write(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrorKind::Timeout));
  // setDeadline covered reading too.
  char buf[4];
  auto r = p.server->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
}

TEST(UnixDial, NothingListeningFailsAtOnceNamingThePath) {
  khtest::TempDir dir("sock");
  const std::string stale = dir / "stale.sock", none = dir / "none.sock";
  leaveStaleSocket(stale);
  struct Case {
    std::string path;
    int code;
  } cases[] = {{none, ENOENT}, {stale, ECONNREFUSED}};
  for (const Case& c : cases) {
    const auto t0 = StreamClock::now();
    auto d = DialUnix(c.path, 3s);
    ASSERT_FALSE(d) << c.path;
    EXPECT_LT(StreamClock::now() - t0, 1s);
    EXPECT_EQ(d.error().errnoCode(), c.code);
    EXPECT_EQ(d.error().message(), "connect " + c.path + "：" + kh::errnoText(c.code));
  }
}

// The portable server over the real transport: a request answered, and a
// shutdown that ends the connections waiting in their reads.
TEST(UnixServerConcurrent, ServesAndShutdownEndsWaitingConnections) {
  khtest::TempDir dir("sock");
  auto l = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(l);
  khtest::Log log;
  kh::ServerOptions o;
  o.methods = khtest::echoMethods();
  o.callerOf = [](kh::Stream&) {
    kh::Peer p;
    p.uid = 0;
    p.pid = 7;
    return kh::PeerOutcome{p, {}};
  };
  o.peerOf = o.callerOf;
  o.allowed = [](const kh::Peer&) { return true; };
  o.log = log.fn();
  auto server = kh::NewServer(std::move(o));
  ASSERT_TRUE(server->start(**l));
  auto idle = DialUnix((*l)->addr(), 2s);
  auto busy = DialUnix((*l)->addr(), 2s);
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(writeAll(**busy, "{\"id\":1,\"method\":\"hello\"}\n"));
  EXPECT_EQ(khtest::readLineFrom(**busy).rfind("{\"id\":1,\"ok\":true,\"result\":{", 0), 0u);
  ASSERT_TRUE(khtest::eventually([&] { return server->active() == 2; }, 2s));
  server->stop();  // serve returns
  server->shutdown();
  EXPECT_EQ(server->active(), 0u);
  for (auto* c : {&idle, &busy}) {
    char b;
    auto n = (**c)->read(&b, 1);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ErrorKind::Eof)) << n.error().message();
  }
  EXPECT_TRUE(log.snapshot().empty());
}

}  // namespace
