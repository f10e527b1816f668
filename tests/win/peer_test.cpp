// Caller and session identity: real tokens (this process's, a restricted
// one in a child), the pipe client's two witnesses, and sessions.
#include "winsys/peer.h"

#include <gtest/gtest.h>

#include <future>

#include "eventually.h"
#include "pipe_fixture.h"

namespace {

using namespace std::chrono_literals;
using kh::Error;
using kh::Result;
using kh::winsys::Handle;
using kh::winsys::PeerIdentity;
using kh::winsys::PipeConn;
using kh::winsys::TokenIdentity;
using khtest::pipeName;

const std::string kSddl(kh::winsys::kPipeBaseSDDL);

// Independent of the code under test: the system's own membership check.
bool selfIsAdmin() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         CheckTokenMembership(nullptr, sid, &member) && member;
}

std::string selfSid() {
  auto s = kh::winsys::CurrentUserSID();
  EXPECT_TRUE(s);
  return s ? *s : "";
}

TEST(PeerToken, EnabledGroupsOnly) {
  Handle self;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, self.receive()));
  Handle restricted = khtest::restrictedToken();
  ASSERT_TRUE(restricted.valid());
  const bool admin = selfIsAdmin();
  struct Case {
    const char* what;
    HANDLE token;
    const char* sid;
    bool want;
  } cases[] = {
      {"own token, Administrators", self.get(), "S-1-5-32-544", admin},
      {"own token, Everyone", self.get(), "S-1-1-0", true},
      {"comparison is exact", self.get(), "s-1-5-32-544", false},
      {"not a group", self.get(), "S-1-5-21-1-2-3-4", false},
      {"deny-only Administrators", restricted.get(), "S-1-5-32-544", false},
      {"restricted, Everyone", restricted.get(), "S-1-1-0", true},
      {"no token", nullptr, "S-1-1-0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kh::winsys::tokenHasEnabledGroup(c.token, c.sid), c.want) << c.what;
}

TEST(PeerProcess, ThisProcess) {
  auto p = kh::winsys::ProcessPeer(GetCurrentProcessId());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->pid, GetCurrentProcessId());
  EXPECT_EQ(p->sid, selfSid());
  EXPECT_EQ(p->admin, selfIsAdmin());
}

TEST(PeerProcess, ExitedProcessCannotBeOpened) {
  khtest::ClientProc c = khtest::startClient(khtest::pipeClientExe(), {});
  ASSERT_TRUE(c.started());
  DWORD code = 0;
  c.finish(code);
  const DWORD pid = c.pid;
  c.process.reset();
  // Wine may keep the process object a moment after the last handle went.
  khtest::eventually(
      [&] { return !Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)); }, 2s,
      20ms);
  auto p = kh::winsys::ProcessPeer(pid);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("打不开进程 " + std::to_string(pid) + "：", 0), 0u)
      << p.error().message();
  EXPECT_TRUE(p.error().systemCode());
}

// Accepts one client, reads its first bytes (identification needs them),
// and returns the server end.
std::unique_ptr<PipeConn> acceptAndRead(kh::winsys::PipeListener& l) {
  auto s = l.accept();
  EXPECT_TRUE(s);
  if (!s) return nullptr;
  std::unique_ptr<PipeConn> conn(dynamic_cast<PipeConn*>(s->release()));
  char buf[64];
  auto n = conn->read(buf, sizeof buf);
  EXPECT_TRUE(n);
  return conn;
}

TEST(PeerPipe, InProcessClientAndNoImpersonationLeft) {
  const std::string name = pipeName("peer-self");
  auto l = kh::winsys::ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  auto c = kh::winsys::DialPipe(name, 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write("x\n", 2));
  auto conn = acceptAndRead(**l);
  ASSERT_TRUE(conn);
  PeerIdentity id;
  auto st = kh::winsys::PipePeer(*conn, id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(id.pid, GetCurrentProcessId());
  EXPECT_EQ(id.sid, selfSid());
  EXPECT_EQ(id.admin, selfIsAdmin());
  // The thread is itself again.
  Handle t;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, t.receive()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(PeerPipe, RestrictedClientProcessIsNoAdministrator) {
  const std::string name = pipeName("peer-restricted");
  auto l = kh::winsys::ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  // The client sends a line and waits for the end of the stream.
  khtest::ClientProc client =
      khtest::startClient(khtest::pipeClientExe(), {name, "-1", "hi"}, token.get());
  ASSERT_TRUE(client.started());
  auto conn = acceptAndRead(**l);
  ASSERT_TRUE(conn);
  PeerIdentity id;
  auto st = kh::winsys::PipePeer(*conn, id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(id.pid, client.pid);
  EXPECT_EQ(id.sid, selfSid());
  EXPECT_FALSE(id.admin);
  auto byProc = kh::winsys::ProcessPeer(client.pid);
  ASSERT_TRUE(byProc);
  EXPECT_FALSE(byProc->admin);
  conn.reset();
  DWORD code = 0;
  client.finish(code);
  EXPECT_EQ(code, 0u);
}

// At accept, before anything is read, the client's process already tells
// who it is.
TEST(PeerPipe, ClientProcessKnownBeforeItSendsAnything) {
  Handle token = khtest::restrictedToken();
  ASSERT_TRUE(token.valid());
  for (bool restricted : {false, true}) {
    const std::string name = pipeName("peer-accept");
    auto l = kh::winsys::ListenPipe(name, kSddl);
    ASSERT_TRUE(l);
    std::unique_ptr<kh::winsys::PipeConn> client;
    khtest::ClientProc proc;
    uint32_t pid = GetCurrentProcessId();
    if (restricted) {
      proc = khtest::startClient(khtest::pipeClientExe(), {"--hold", "1", name}, token.get());
      ASSERT_TRUE(proc.started());
      pid = proc.pid;
    } else {
      auto c = kh::winsys::DialPipe(name, 2s);
      ASSERT_TRUE(c);
      client = std::move(*c);
    }
    auto accepted = (*l)->accept();
    ASSERT_TRUE(accepted);
    auto* conn = dynamic_cast<kh::winsys::PipeConn*>(accepted->get());
    ASSERT_TRUE(conn);
    PeerIdentity id;
    auto st = kh::winsys::PipeProcessPeer(*conn, id);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(id.pid, pid) << restricted;
    EXPECT_EQ(id.sid, selfSid()) << restricted;
    EXPECT_EQ(id.admin, !restricted && selfIsAdmin()) << restricted;
    accepted->reset();
    if (restricted) {
      DWORD code = 0;
      EXPECT_EQ(proc.finish(code), "open 1\nended\n");
    }
  }
}

TEST(PeerPipe, ProcessIdNotReadAtAcceptIsAskedAgain) {
  const std::string name = pipeName("peer-pid");
  Handle server(CreateNamedPipeW(khtest::toWide(name).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 4096, 4096, 0,
                                 nullptr));
  ASSERT_TRUE(server.valid());
  auto client = kh::winsys::DialPipe(name, 2s);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->write("x", 1));
  auto conn = kh::winsys::newPipeConn(std::move(server), name, 0);
  ASSERT_TRUE(conn);
  char buf[4];
  ASSERT_TRUE((*conn)->read(buf, sizeof buf));
  PeerIdentity id;
  auto st = kh::winsys::PipePeer(**conn, id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(id.pid, GetCurrentProcessId());
}

// Wine shows one user for every process, so the two witnesses disagree
// only through the seam.
TEST(PeerPipe, TwoWitnesses) {
  const std::string name = pipeName("peer-witness");
  auto l = kh::winsys::ListenPipe(name, kSddl);
  ASSERT_TRUE(l);
  auto c = kh::winsys::DialPipe(name, 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write("x", 1));
  auto conn = acceptAndRead(**l);
  ASSERT_TRUE(conn);
  const uint32_t pid = GetCurrentProcessId();
  const std::string u1 = "S-1-5-21-1-2-3-1001", u2 = "S-1-5-21-1-2-3-1002";
  using ConnFn = std::function<Result<TokenIdentity>(HANDLE)>;
  using ProcFn = std::function<Result<PeerIdentity>(uint32_t)>;
  auto byConn = [](Result<TokenIdentity> r) -> ConnFn { return [r](HANDLE) { return r; }; };
  auto byProc = [](Result<PeerIdentity> r) -> ProcFn { return [r](uint32_t) { return r; }; };
  struct Case {
    const char* what;
    ConnFn conn;
    ProcFn proc;
    std::string err;  // empty: identified
    std::string sid;
    bool admin;
  } cases[] = {
      {"both administrator", byConn(TokenIdentity{u1, true}), byProc(PeerIdentity{pid, u1, true}),
       "", u1, true},
      {"connection not elevated", byConn(TokenIdentity{u1, false}),
       byProc(PeerIdentity{pid, u1, true}), "", u1, false},
      {"process not elevated", byConn(TokenIdentity{u1, true}),
       byProc(PeerIdentity{pid, u1, false}), "", u1, false},
      {"process unreadable: known, not administrator", byConn(TokenIdentity{u1, true}),
       byProc(Error("打不开进程 1：gone")), "", u1, false},
      {"process of another user", byConn(TokenIdentity{u1, false}),
       byProc(PeerIdentity{pid, u2, true}),
       "管道对方是 " + u1 + "，进程 " + std::to_string(pid) + " 却是 " + u2, "", false},
      {"connection token unreadable", byConn(Error("no token")),
       byProc(PeerIdentity{pid, u1, true}), "读不到管道对方的令牌：no token", "", false},
  };
  for (const auto& tc : cases) {
    PeerIdentity id;
    auto st = kh::winsys::PipePeer(*conn, id, {tc.conn, tc.proc});
    EXPECT_EQ(id.pid, pid) << tc.what;
    if (!tc.err.empty()) {
      ASSERT_FALSE(st) << tc.what;
      EXPECT_EQ(st.error().message(), tc.err) << tc.what;
      EXPECT_EQ(id.sid, "") << tc.what;
      EXPECT_FALSE(id.admin) << tc.what;
      continue;
    }
    ASSERT_TRUE(st) << tc.what << ": " << st.error().message();
    EXPECT_EQ(id.sid, tc.sid) << tc.what;
    EXPECT_EQ(id.admin, tc.admin) << tc.what;
  }
}

TEST(PeerSession, CurrentUserIsTheSessionsUser) {
  const std::string sid = selfSid();
  EXPECT_EQ(sid.rfind("S-1-", 0), 0u);
  DWORD expect = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &expect));
  EXPECT_EQ(kh::winsys::CurrentSessionID(), expect);
  auto user = kh::winsys::wtsString(expect, WTSUserName);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_FALSE(user->empty());
  auto su = kh::winsys::SessionUserSID(expect);
  ASSERT_TRUE(su) << su.error().message();
  EXPECT_EQ(su->sid, sid);
  EXPECT_TRUE(su->account == *user || su->account.ends_with("\\" + *user)) << su->account;
}

// Wine answers every session with the same user; the other answers come
// through the seam.
TEST(PeerSession, SessionAnswers) {
  auto user = kh::winsys::wtsString(kh::winsys::CurrentSessionID(), WTSUserName);
  ASSERT_TRUE(user);
  const std::string realUser = *user;
  struct Case {
    const char* what;
    Result<std::string> name, domain;
    std::string err;      // empty: found
    std::string account;  // when found
  } cases[] = {
      {"nobody logged on", std::string(), std::string("D"), "会话 7 里没有登录的用户", ""},
      {"user unreadable", Error("wts down"), std::string("D"), "查不到会话 7 的用户：wts down", ""},
      {"no such account", std::string("kh-no-such-user-x"), std::string(),
       "查不到 kh-no-such-user-x 的 SID：", ""},
      {"domain unreadable is ignored", realUser, Error("no domain"), "", realUser},
      {"empty domain", realUser, std::string(), "", realUser},
  };
  for (const auto& c : cases) {
    auto fake = [&](uint32_t session, WTS_INFO_CLASS cls) -> Result<std::string> {
      EXPECT_EQ(session, 7u);
      return cls == WTSUserName ? c.name : c.domain;
    };
    auto got = kh::winsys::SessionUserSID(7, fake);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u)
          << c.what << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->account, c.account) << c.what;
    EXPECT_EQ(got->sid, selfSid()) << c.what;
  }
  // A domain goes before the user with a backslash (Wine looks up the user
  // part alone, so only the name is checked here).
  auto withDomain = kh::winsys::SessionUserSID(7, [&](uint32_t, WTS_INFO_CLASS cls) {
    return Result<std::string>(cls == WTSUserName ? realUser : std::string("KH-DOM"));
  });
  if (withDomain) {
    EXPECT_EQ(withDomain->account, "KH-DOM\\" + realUser);
  }
}

}  // namespace
