// Who is at the other end of a pipe connection, who this process is, and
// who is logged on in a session.
#pragma once

#include <windows.h>
#include <wtsapi32.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "winsys/pipe.h"

namespace kh::winsys {

inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdmins = "S-1-5-32-544";

// What one token says: its user SID and whether it is administrator-class
// (LocalSystem, or the Administrators group enabled and not deny-only).
struct TokenIdentity {
  std::string sid;
  bool admin = false;
};

struct PeerIdentity {
  uint32_t pid = 0;
  std::string sid;
  bool admin = false;
};

// Whether the token has the group enabled and not deny-only; the group's
// SID string must match byte for byte. Unreadable groups: false.
bool tokenHasEnabledGroup(HANDLE token, std::string_view sid);

// The user SID and administrator rule of an open token; an unreadable user
// is the system error of the call that failed, named by it.
Result<TokenIdentity> tokenIdentity(HANDLE token);

// The process's own token. A process or token that cannot be opened is an
// error naming the pid.
Result<PeerIdentity> ProcessPeer(uint32_t pid);

// The token the client connected with, read by impersonating it for as
// long as it takes to open the thread token. Windows allows this only
// after something has been read from the pipe.
Result<TokenIdentity> pipeClientIdentity(HANDLE pipe);

// The two witnesses PipePeer asks; empty members mean the real ones. Tests
// replace them where Wine shows only one user.
struct PeerWitnesses {
  std::function<Result<TokenIdentity>(HANDLE pipe)> connection;
  std::function<Result<PeerIdentity>(uint32_t pid)> process;
};

// Identifies the client of conn. The user comes from the connection's
// token; the client process's token, when it can be read, must name the
// same user, and the caller is administrator-class only when both tokens
// say so. out.pid is filled as far as it was learned, also on error, which
// is an unknown client pid, an unreadable connection token, or two tokens
// naming different users.
Status PipePeer(const PipeConn& conn, PeerIdentity& out, const PeerWitnesses& w = {});

// Identifies the client of conn by its process's token alone, which can be
// read as soon as the connection is accepted. out.pid is filled as far as it
// was learned, also on error (an unknown client pid, or a process or token
// that cannot be opened).
Status PipeProcessPeer(const PipeConn& conn, PeerIdentity& out, const PeerWitnesses& w = {});

// The current process's user SID.
Result<std::string> CurrentUserSID();
// The current process's session; 0 when it cannot be read.
uint32_t CurrentSessionID();

// One piece of Terminal Services session information as text.
Result<std::string> wtsString(uint32_t session, WTS_INFO_CLASS cls);

struct SessionUser {
  std::string sid;
  std::string account;  // domain\user, or user alone
};

using WtsStringFn = std::function<Result<std::string>(uint32_t session, WTS_INFO_CLASS cls)>;

// The user logged on in a session. Fails when the session's user cannot be
// read, when nobody is logged on there, or when the account has no SID to
// look up. wts replaces wtsString in tests.
Result<SessionUser> SessionUserSID(uint32_t session, const WtsStringFn& wts = nullptr);

}  // namespace kh::winsys
