// The named-pipe transport on real pipes: listener, spare instances,
// transfers, deadlines, close, dial, and the descriptor's meaning.
#include "winsys/pipe.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <functional>
#include <future>
#include <thread>

#include "base/goquote.h"
#include "base/sidtext.h"
#include "eventually.h"
#include "pipe_fixture.h"
#include "winsys/peer.h"

namespace {

using namespace std::chrono_literals;
using kh::ErrorKind;
using kh::StreamClock;
using kh::winsys::DialPipe;
using kh::winsys::Handle;
using kh::winsys::ListenPipe;
using kh::winsys::PipeConn;
using kh::winsys::PipeListener;
using kh::winsys::PipeSDDL;
using khtest::pipeName;

const std::string kSddl(kh::winsys::kPipeBaseSDDL);

// A listener with one connection accepted: server end and client end.
struct Pair {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<kh::Stream> server;
  std::unique_ptr<PipeConn> client;
};

Pair connectPair(const std::string& name) {
  Pair p;
  auto l = ListenPipe(name, kSddl);
  EXPECT_TRUE(l) << l.error().message();
  if (!l) return p;
  p.listener = std::move(*l);
  auto c = DialPipe(name, 2s);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return p;
  p.client = std::move(*c);
  auto s = p.listener->accept();
  EXPECT_TRUE(s) << s.error().message();
  if (s) p.server = std::move(*s);
  return p;
}

std::string readSome(kh::Stream& s) {
  char buf[256];
  auto n = s.read(buf, sizeof buf);
  return n ? std::string(buf, *n) : "<" + n.error().message() + ">";
}

bool writeAll(kh::Stream& s, std::string_view text) {
  auto n = s.write(text.data(), text.size());
  return n && *n == text.size();
}

TEST(PipeSDDL, BuildsFromTheAllowList) {
  struct Case {
    std::vector<std::string> sids;
    std::string want;
  } cases[] = {
      {{}, "D:P(A;;GA;;;SY)(A;;GA;;;BA)"},
      {{"S-1-5-21-1-2-3-1001", "", "S-1-5-21-1-2-3-1001"},
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)"},
      {{"S-1-5-21-1-2-3-1001", "S-1-12-1-5"},
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)(A;;GRGW;;;S-1-12-1-5)"},
      // One entry per SID, in the spelling the system writes.
      {{"s-1-5-21-1-2-3-01001", "S-1-5-21-1-2-3-1001"},
       "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)"},
  };
  for (const auto& c : cases) {
    auto got = PipeSDDL(c.sids);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PipeSDDL, RejectsWhatIsNoSid) {
  for (const std::string bad :
       {"S-1-x", "S-1-5-21-1\")(A;;GA;;;WD", "S-1-5-32-", "S-WD", "S-1-5-21-1-2-3-4294967296"}) {
    auto got = PipeSDDL({"S-1-5-18", bad});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "不是 SID：" + kh::goQuote(bad));
  }
}

// The system's converter takes SDDL aliases too: "WD" would give everyone
// read and write. Such entries are skipped and named, the rest still count.
TEST(PipeSDDL, SkipsAliasesAndOtherNonSidEntries) {
  std::vector<std::string> logged;
  auto got = PipeSDDL({"WD", "S-1-5-21-1-2-3-1001", "AU", "alice"},
                      [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(logged, (std::vector<std::string>{"helper.json 里的 \"WD\" 不是 SID，不算",
                                              "helper.json 里的 \"AU\" 不是 SID，不算",
                                              "helper.json 里的 \"alice\" 不是 SID，不算"}));
  EXPECT_TRUE(kh::winsys::ValidSidString("s-1-5-21-1-2-3-1001"));
  for (const std::string bad : {"WD", "AU", "SY", "S-1-5-32-", ""})
    EXPECT_FALSE(kh::winsys::ValidSidString(bad)) << bad;
}

// The system's own parse and write-back agree with the portable spelling
// that access decisions compare.
TEST(PipeSDDL, CanonicalSidIsTheSystemsWriteBack) {
  struct Case {
    std::string in, want;  // want "" for "不是 SID：<in>"
  } cases[] = {
      {"S-1-5-21-1-2-3-01002", "S-1-5-21-1-2-3-1002"},
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
      {"S-1-5-21-1-2-3-4294967296", ""},
      {"S-1-5-21-1-2-3-18446744073709551617", ""},
      {"S-1-4294967296-1", ""},  // written back in hex
      {"WD", ""},
      {"S-1-5-32-", ""},
  };
  for (const auto& c : cases) {
    auto got = kh::winsys::CanonicalSid(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), "不是 SID：" + c.in);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(kh::canonicalSid(c.in).value_or(""), c.want);
    }
  }
}

// Wine stores pipe DACLs without enforcing them, so the descriptor's meaning
// is checked with AccessCheck against real tokens.
TEST(PipeSDDL, DescriptorAdmitsAdministratorsAndListedUsersOnly) {
  auto user = kh::winsys::CurrentUserSID();
  ASSERT_TRUE(user);
  Handle self;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, self.receive()));
  Handle admin = khtest::impersonationOf(self.get());
  Handle restrictedPrimary = khtest::restrictedToken();
  ASSERT_TRUE(restrictedPrimary.valid());
  Handle restricted = khtest::impersonationOf(restrictedPrimary.get());
  ASSERT_TRUE(admin.valid() && restricted.valid());

  const DWORD rw = GENERIC_READ | GENERIC_WRITE;
  struct Case {
    const char* what;
    HANDLE token;
    std::vector<std::string> allow;
    DWORD desired;
    bool granted;
  } cases[] = {
      {"administrator, empty list", admin.get(), {}, rw, true},
      {"administrator, everything", admin.get(), {}, GENERIC_ALL, true},
      {"not administrator, empty list", restricted.get(), {}, rw, false},
      {"not administrator, other user listed",
       restricted.get(),
       {"S-1-5-21-1-2-3-1001"},
       rw,
       false},
      {"listed user, read and write", restricted.get(), {*user}, rw, true},
      {"listed user, not everything", restricted.get(), {*user}, GENERIC_ALL, false},
      {"listed user, not the DACL", restricted.get(), {*user}, WRITE_DAC, false},
  };
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  for (const auto& c : cases) {
    auto sddl = PipeSDDL(c.allow);
    ASSERT_TRUE(sddl);
    // AccessCheck wants an owner and a group.
    const std::wstring full = khtest::toWide("O:BAG:BA" + *sddl);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(full.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    kh::winsys::LocalMem sdOwner(sd);
    DWORD desired = c.desired;
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privs{};
    DWORD privLen = sizeof privs, granted = 0;
    BOOL status = FALSE;
    ASSERT_TRUE(AccessCheck(sd, c.token, desired, &mapping, &privs, &privLen, &granted, &status))
        << c.what << " " << GetLastError();
    EXPECT_EQ(status != FALSE, c.granted) << c.what;
  }
}

TEST(PipeListen, CreatesInstancesAsDesigned) {
  struct Call {
    DWORD openMode, pipeMode, maxInstances, outSize, inSize, timeout, saLength;
    bool inherit;
  };
  std::vector<Call> calls;
  auto record = [&](LPCWSTR n, DWORD om, DWORD pm, DWORD mi, DWORD os, DWORD is, DWORD to,
                    LPSECURITY_ATTRIBUTES sa) {
    calls.push_back({om, pm, mi, os, is, to, sa ? sa->nLength : 0, sa && sa->bInheritHandle});
    return CreateNamedPipeW(n, om, pm, mi, os, is, to, sa);
  };
  const std::string name = pipeName("args");
  auto l = ListenPipe(name, kSddl, record);
  ASSERT_TRUE(l) << l.error().message();
  auto c = DialPipe(name, 2s);
  ASSERT_TRUE(c);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  ASSERT_EQ(calls.size(), 2u);  // the first instance and the next spare
  EXPECT_EQ(calls[0].openMode, 0x40080003u);
  EXPECT_EQ(calls[1].openMode, 0x40000003u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.pipeMode, 0x8u);
    EXPECT_EQ(call.maxInstances, 255u);
    EXPECT_EQ(call.outSize, 65536u);
    EXPECT_EQ(call.inSize, 65536u);
    EXPECT_EQ(call.timeout, 0u);
    EXPECT_EQ(call.saLength, 24u);
    EXPECT_FALSE(call.inherit);
  }
}

// Wine lets a second server take the same name; Windows refuses it with
// access denied (or busy), which the seam reproduces.
TEST(PipeListen, NameTakenByAnotherServer) {
  struct Case {
    DWORD code;
    bool taken;
  } cases[] = {{ERROR_ACCESS_DENIED, true}, {ERROR_PIPE_BUSY, true}, {ERROR_INVALID_NAME, false}};
  for (const auto& c : cases) {
    auto refuse = [&](LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES) {
      SetLastError(c.code);
      return INVALID_HANDLE_VALUE;
    };
    const std::string name = pipeName("taken");
    auto l = ListenPipe(name, kSddl, refuse);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().systemCode(), c.code);
    const std::string text = kh::winsys::errorText(c.code);
    EXPECT_EQ(l.error().message(),
              c.taken ? "管道 " + name + " 已经被别的进程占着：" + text : text);
  }
}

TEST(PipeListen, BadDescriptor) {
  auto l = ListenPipe(pipeName("sddl"), "D:P(nonsense");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message().rfind("安全描述符：", 0), 0u) << l.error().message();
  EXPECT_TRUE(l.error().systemCode());
}

TEST(PipeAccept, ClientBeforeAcceptIsServedAndBytesFlowBothWays) {
  Pair p = connectPair(pipeName("early"));
  ASSERT_TRUE(p.server && p.client);
  EXPECT_EQ(dynamic_cast<PipeConn&>(*p.server).clientPID(), GetCurrentProcessId());
  EXPECT_EQ(p.client->clientPID(), 0u);
  ASSERT_TRUE(writeAll(*p.client, "ping\n"));
  EXPECT_EQ(readSome(*p.server), "ping\n");
  ASSERT_TRUE(writeAll(*p.server, "pong\n"));
  EXPECT_EQ(readSome(*p.client), "pong\n");
  EXPECT_EQ(p.listener->addr(), p.client->name());
}

TEST(PipeAccept, ClientThatCameAndWentDoesNotEndTheLoop) {
  const std::string name = pipeName("gone");
  auto l = ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  {
    auto c = DialPipe(name, 2s);
    ASSERT_TRUE(c);
  }  // closed before any accept
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  auto c2 = DialPipe(name, 5s);  // busy until accept drops the dead instance
  ASSERT_TRUE(c2) << c2.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(writeAll(**c2, "second"));
  EXPECT_EQ(readSome(**s), "second");
}

// A listener whose first connect fails (the client closes before any
// accept), then a second client and the connection accepted for it; either
// is empty, with the reason on the test's output, when it failed.
struct AfterAFailedConnect {
  std::unique_ptr<kh::winsys::PipeListener> listener;
  std::unique_ptr<PipeConn> client;
  std::unique_ptr<kh::Stream> server;
  AfterAFailedConnect(std::string_view tag, const kh::winsys::CreateNamedPipeFn& create) {
    const std::string name = pipeName(tag);
    auto l = ListenPipe(name, kSddl, create);
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener = std::move(*l);
    if (!DialPipe(name, 2s)) {
      ADD_FAILURE() << "the first client did not connect";
      return;
    }
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto c = DialPipe(name, 5s);
    // Without a client the accept would wait for ever.
    if (!c) (void)listener->close();
    auto s = accepted.get();
    if (!c) ADD_FAILURE() << c.error().message();
    if (!s) ADD_FAILURE() << s.error().message();
    if (c && s) {
      client = std::move(*c);
      server = std::move(*s);
    }
  }
};

// A failed connect is replaced while it is still open: the service holds
// the name from the first instance on (Wine does not refuse a second first
// instance, so the order itself is what is checked).
TEST(PipeAccept, FailedInstanceIsReplacedBeforeItCloses) {
  std::vector<HANDLE> made;
  std::vector<bool> previousOpen;
  auto record = [&](LPCWSTR n, DWORD om, DWORD pm, DWORD mi, DWORD os, DWORD is, DWORD to,
                    LPSECURITY_ATTRIBUTES sa) {
    DWORD flags = 0;
    if (!made.empty()) previousOpen.push_back(GetHandleInformation(made.back(), &flags) != 0);
    HANDLE h = CreateNamedPipeW(n, om, pm, mi, os, is, to, sa);
    made.push_back(h);
    return h;
  };
  AfterAFailedConnect pair("replace", record);
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_GE(previousOpen.size(), 1u);
  EXPECT_TRUE(previousOpen[0]) << "the failed instance was closed before its replacement existed";
}

// When no replacement can be made, the failed instance is disconnected and
// waits for the next client itself: closing it would leave the name free
// for any process to take with a descriptor of its own.
TEST(PipeAccept, FailedInstanceIsKeptWhenNoReplacementCanBeMade) {
  std::vector<HANDLE> made;
  int refused = 0;
  auto onlyOne = [&](LPCWSTR n, DWORD om, DWORD pm, DWORD mi, DWORD os, DWORD is, DWORD to,
                     LPSECURITY_ATTRIBUTES sa) {
    if (!made.empty()) {
      ++refused;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateNamedPipeW(n, om, pm, mi, os, is, to, sa);
    made.push_back(h);
    return h;
  };
  AfterAFailedConnect pair("keep", onlyOne);
  ASSERT_TRUE(pair.client && pair.server);
  EXPECT_GE(refused, 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(dynamic_cast<PipeConn&>(*pair.server).handle(), made[0])
      << "the failed instance was not reused";
  ASSERT_TRUE(writeAll(*pair.client, "again"));
  EXPECT_EQ(readSome(*pair.server), "again");
}

TEST(PipeAccept, ManyClientsEachGetTheirOwnConnection) {
  const std::string name = pipeName("many");
  auto l = ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<PipeConn>> clients;
  std::vector<std::unique_ptr<kh::Stream>> servers;
  for (int i = 0; i < 5; ++i) {
    auto c = DialPipe(name, 2s);
    ASSERT_TRUE(c) << i << c.error().message();
    clients.push_back(std::move(*c));
    auto s = (*l)->accept();
    ASSERT_TRUE(s);
    servers.push_back(std::move(*s));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(writeAll(*clients[i], std::to_string(i)));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(readSome(*servers[i]), std::to_string(i));
}

TEST(PipeAccept, CloseWakesAWaitingAcceptAndLaterAcceptsFailAtOnce) {
  auto l = ListenPipe(pipeName("close"), kSddl);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE((*l)->close());
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed));
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_TRUE((*l)->close());
  auto again = (*l)->accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::Closed));
}

TEST(PipeAccept, ConnectionsOutliveTheListener) {
  Pair p = connectPair(pipeName("outlive"));
  ASSERT_TRUE(p.server && p.client);
  p.listener.reset();
  ASSERT_TRUE(writeAll(*p.client, "still"));
  EXPECT_EQ(readSome(*p.server), "still");
}

TEST(PipeConnIo, EmptyBufferReadsNothingEvenAfterClose) {
  Pair p = connectPair(pipeName("empty"));
  ASSERT_TRUE(p.server);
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
TEST(PipeConnIo, BlockedReadEndsWithWhatEndedIt) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> end;
    ErrorKind kind;
    const char* message;
    std::function<void(Pair&)> after;
  } cases[] = {
      {"peer closes", [](Pair& p) { p.client.reset(); }, ErrorKind::Eof, "EOF",
       [](Pair& p) {
         auto w = p.server->write("x", 1);
         ASSERT_FALSE(w);
         EXPECT_TRUE(w.error().is(ErrorKind::Eof)) << w.error().message();
       }},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectPair(pipeName("blocked"));
    ASSERT_TRUE(p.server && p.client);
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

TEST(PipeConnIo, CloseDuringBlockedReadAndWrite) {
  Pair p = connectPair(pipeName("closeio"));
  ASSERT_TRUE(p.server && p.client);
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->read(buf, sizeof buf);
  });
  // The peer does not read: a write larger than the pipe's buffers blocks.
  const std::string big(1 << 20, 'x');
  auto writing =
      std::async(std::launch::async, [&] { return p.server->write(big.data(), big.size()); });
  // The write is under way once its first bytes reach the client.
  ASSERT_TRUE(khtest::eventually(
      [&] {
        DWORD avail = 0;
        return PeekNamedPipe(p.client->handle(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0;
      },
      2s));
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

TEST(PipeConnIo, LargeWriteArrivesWhole) {
  Pair p = connectPair(pipeName("large"));
  ASSERT_TRUE(p.server && p.client);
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

TEST(PipeDeadline, FutureDeadlineExpiresABlockedRead) {
  Pair p = connectPair(pipeName("future"));
  ASSERT_TRUE(p.server && p.client);
  const auto t0 = StreamClock::now();
  p.server->setReadTimeout(150ms);
  char buf[16];
  auto r = p.server->read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  const auto took = StreamClock::now() - t0;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
}

TEST(PipeDeadline, ReplacedDeadlineDoesNotExpire) {
  Pair p = connectPair(pipeName("replace"));
  ASSERT_TRUE(p.server && p.client);
  p.server->setReadTimeout(100ms);
  p.server->setReadTimeout(20s);
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    return writeAll(*p.client, "late");
  });
  EXPECT_EQ(readSome(*p.server), "late");
  EXPECT_TRUE(later.get());
  // Cleared before it fires: the same.
  p.server->setReadTimeout(100ms);
  p.server->setReadDeadline(kh::kNoDeadline);
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(writeAll(*p.client, "again"));
  EXPECT_EQ(readSome(*p.server), "again");
}

// Only the last deadline counts, whether it moved later (the armed timer
// fires early and arms again for the rest), earlier, or came after a clear.
TEST(PipeDeadline, TheLastDeadlineSetGoverns) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> timeouts;  // 0: cleared
  } cases[] = {
      {"later", {100ms, 400ms}},
      {"earlier", {20s, 150ms}},
      {"cleared", {100ms, 0ms, 300ms}},
      {"creeping", {100ms, 150ms, 200ms, 250ms, 300ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = connectPair(pipeName(std::string("last-") + c.name));
    ASSERT_TRUE(p.server && p.client);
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
    EXPECT_GE(took, c.timeouts.back() - 10ms);
    EXPECT_LT(took, c.timeouts.back() + 5s);
  }
}

TEST(PipeDeadline, WriteDeadlineEndsABlockedWrite) {
  Pair p = connectPair(pipeName("wdl"));
  ASSERT_TRUE(p.server && p.client);
  const std::string big(1 << 20, 'y');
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

TEST(PipeDial, NoListenerFailsAtOnce) {
  const std::string name = pipeName("none");
  const auto t0 = StreamClock::now();
  auto c = DialPipe(name, 3s);
  ASSERT_FALSE(c);
  EXPECT_LT(StreamClock::now() - t0, 1s);
  EXPECT_EQ(c.error().systemCode(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(c.error().message(),
            "open " + name + ": " + kh::winsys::errorText(ERROR_FILE_NOT_FOUND));
}

TEST(PipeDial, AllInstancesBusyRetriesUntilTheTimeout) {
  const std::string name = pipeName("busy");
  auto l = ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  auto first = DialPipe(name, 1s);  // takes the only instance; nobody accepts
  ASSERT_TRUE(first);
  const auto t0 = StreamClock::now();
  auto second = DialPipe(name, 300ms);
  const auto took = StreamClock::now() - t0;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().systemCode(), static_cast<uint32_t>(ERROR_PIPE_BUSY));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // A spare appears once the first is accepted, and the retry gets it.
  auto dialing = std::async(std::launch::async, [&] { return DialPipe(name, 5s); });
  std::this_thread::sleep_for(100ms);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  auto c = dialing.get();
  EXPECT_TRUE(c) << c.error().message();
}

}  // namespace
