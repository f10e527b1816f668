#include "winsys/peer.h"

#include <fmt/format.h>
#include <sddl.h>

#include <cstdlib>
#include <vector>

namespace kh::winsys {

namespace {

// GetTokenInformation into a buffer of the size it asks for.
Result<std::vector<BYTE>> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD size = 0;
  GetTokenInformation(token, cls, nullptr, 0, &size);
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<BYTE> buf(size ? size : 64);
    if (GetTokenInformation(token, cls, buf.data(), static_cast<DWORD>(buf.size()), &size))
      return buf;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return lastError("GetTokenInformation：");
}

Result<std::string> sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return lastError("ConvertSidToStringSid：");
  LocalMem owner(text);
  return fromWide(text);
}

}  // namespace

bool tokenHasEnabledGroup(HANDLE token, std::string_view sid) {
  auto buf = tokenInfo(token, TokenGroups);
  if (!buf) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf->data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    if (!(g.Attributes & SE_GROUP_ENABLED) || (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY)) continue;
    auto text = sidText(g.Sid);
    if (text && *text == sid) return true;
  }
  return false;
}

Result<TokenIdentity> tokenIdentity(HANDLE token) {
  auto buf = tokenInfo(token, TokenUser);
  if (!buf) return buf.error();
  auto sid = sidText(reinterpret_cast<const TOKEN_USER*>(buf->data())->User.Sid);
  if (!sid) return sid.error();
  TokenIdentity id;
  id.sid = std::move(*sid);
  id.admin = id.sid == kSidSystem || tokenHasEnabledGroup(token, kSidAdmins);
  return id;
}

Result<PeerIdentity> ProcessPeer(uint32_t pid) {
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return lastError(fmt::format("打不开进程 {}：", pid));
  Handle token;
  if (!OpenProcessToken(proc.get(), TOKEN_QUERY, token.receive()))
    return lastError(fmt::format("打不开进程 {} 的令牌：", pid));
  auto id = tokenIdentity(token.get());
  if (!id) return id.error();
  return PeerIdentity{pid, std::move(id->sid), id->admin};
}

Result<TokenIdentity> pipeClientIdentity(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return lastError("ImpersonateNamedPipeClient：");
  Handle token;
  // OpenAsSelf: the check runs as the service, and an identification-level
  // token may be queried but not used to open anything.
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.receive());
  const DWORD err = GetLastError();
  // A thread that cannot drop the client's identity must not run on.
  if (!RevertToSelf()) std::abort();
  if (!opened) return sysError("OpenThreadToken：", err);
  return tokenIdentity(token.get());
}

namespace {

Result<uint32_t> clientPID(const PipeConn& conn) {
  ULONG pid = conn.clientPID();
  if (pid == 0 && !GetNamedPipeClientProcessId(conn.handle(), &pid))
    return lastError("拿不到对方进程号：");
  return static_cast<uint32_t>(pid);
}

}  // namespace

Status PipeProcessPeer(const PipeConn& conn, PeerIdentity& out, const PeerWitnesses& w) {
  out = {};
  auto pid = clientPID(conn);
  if (!pid) return pid.error();
  out.pid = *pid;
  auto id = w.process ? w.process(*pid) : ProcessPeer(*pid);
  if (!id) return id.error();
  out = *id;
  return {};
}

Status PipePeer(const PipeConn& conn, PeerIdentity& out, const PeerWitnesses& w) {
  out = {};
  auto known = clientPID(conn);
  if (!known) return known.error();
  const uint32_t pid = *known;
  out.pid = pid;
  auto byConn = w.connection ? w.connection(conn.handle()) : pipeClientIdentity(conn.handle());
  if (!byConn) return byConn.error().wrap("读不到管道对方的令牌：");
  // The process id can be made to name another process; its token only
  // confirms. When it cannot be read the caller is still known by the
  // connection, but not as an administrator.
  auto byProc = w.process ? w.process(pid) : ProcessPeer(pid);
  if (byProc && byProc->sid != byConn->sid)
    return Error(fmt::format("管道对方是 {}，进程 {} 却是 {}", byConn->sid, pid, byProc->sid));
  out.sid = byConn->sid;
  out.admin = byConn->admin && byProc && byProc->admin;
  return {};
}

Result<std::string> CurrentUserSID() {
  auto buf = tokenInfo(GetCurrentProcessToken(), TokenUser);
  if (!buf) return buf.error();
  return sidText(reinterpret_cast<const TOKEN_USER*>(buf->data())->User.Sid);
}

uint32_t CurrentSessionID() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
  return session;
}

Result<std::string> wtsString(uint32_t session, WTS_INFO_CLASS cls) {
  using QueryFn = BOOL WINAPI(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
  using FreeFn = void WINAPI(PVOID);
  static auto* query = systemFunc<QueryFn>(L"wtsapi32.dll", "WTSQuerySessionInformationW");
  static auto* freeMem = systemFunc<FreeFn>(L"wtsapi32.dll", "WTSFreeMemory");
  if (!query || !freeMem) return sysError("WTSQuerySessionInformation：", ERROR_PROC_NOT_FOUND);
  wchar_t* buf = nullptr;
  DWORD bytes = 0;
  if (!query(WTS_CURRENT_SERVER_HANDLE, session, cls, &buf, &bytes))
    return lastError("WTSQuerySessionInformation：");
  std::string text;
  if (buf) {
    const size_t max = bytes / sizeof(wchar_t);
    size_t n = 0;
    while (n < max && buf[n] != 0) ++n;
    text = fromWide(std::wstring_view(buf, n));
    freeMem(buf);
  }
  return text;
}

Result<SessionUser> SessionUserSID(uint32_t session, const WtsStringFn& wts) {
  const WtsStringFn& ask = wts ? wts : WtsStringFn(wtsString);
  auto user = ask(session, WTSUserName);
  if (!user) return user.error().wrap(fmt::format("查不到会话 {} 的用户：", session));
  if (user->empty()) return Error(fmt::format("会话 {} 里没有登录的用户", session));
  SessionUser out;
  out.account = *user;
  auto domain = ask(session, WTSDomainName);
  if (domain && !domain->empty()) out.account = *domain + "\\" + *user;

  const std::wstring account = toWide(out.account);
  DWORD sidSize = 0, domSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domSize, &use);
  std::vector<BYTE> sid(sidSize ? sidSize : SECURITY_MAX_SID_SIZE);
  std::vector<wchar_t> dom(domSize ? domSize : 256);
  sidSize = static_cast<DWORD>(sid.size());
  domSize = static_cast<DWORD>(dom.size());
  if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, dom.data(), &domSize,
                          &use))
    return lastError(fmt::format("查不到 {} 的 SID：", out.account));
  auto text = sidText(sid.data());
  if (!text) return text.error();
  out.sid = std::move(*text);
  return out;
}

}  // namespace kh::winsys
