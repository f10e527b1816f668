#include "winsys/pipe.h"

#include <fmt/format.h>
#include <sddl.h>

#include <algorithm>
#include <thread>

#include "base/goquote.h"
#include "base/sidtext.h"

namespace kh::winsys {

namespace {

constexpr DWORD kFirstInstanceFlags =
    PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;  // 0x40080003
constexpr DWORD kInstanceFlags = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;     // 0x40000003
constexpr DWORD kPipeMode =
    PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;  // 0x8
constexpr DWORD kBufferSize = 65536;
constexpr DWORD kDialFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;  // 0x40110000
constexpr auto kBusyRetry = std::chrono::milliseconds(20);
// Largest single ReadFile/WriteFile we issue; longer buffers take several.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Relative due time for SetThreadpoolTimer: negative, in 100 ns units.
FILETIME relativeDue(StreamClock::duration d) {
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
  ticks = -std::max<int64_t>(ticks, 1);
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(ticks);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

}  // namespace

bool ValidSidString(const std::string& s) {
  if (!isSidText(s)) return false;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(toWide(s).c_str(), &sid)) return false;
  LocalMem owner(sid);
  return true;
}

Result<std::string> CanonicalSid(const std::string& s) {
  const Error notSid("不是 SID：" + s);
  if (!isSidText(s)) return notSid;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(toWide(s).c_str(), &sid)) return notSid;
  LocalMem owner(sid);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return notSid;
  LocalMem textOwner(text);
  std::string back = fromWide(text);
  if (!isSidText(back)) return notSid;
  return back;
}

Result<std::string> PipeSDDL(const std::vector<std::string>& allowSids,
                             const std::function<void(const std::string&)>& log) {
  std::string sddl(kPipeBaseSDDL);
  std::vector<std::string> seen;
  for (const std::string& s : allowSids) {
    if (s.empty()) continue;
    if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') {
      if (log) log("helper.json 里的 " + goQuote(s) + " 不是 SID，不算");
      continue;
    }
    if (!ValidSidString(s)) return Error("不是 SID：" + goQuote(s));
    // One entry per SID, however it is spelled.
    const std::string canon = *canonicalSid(s);
    if (std::find(seen.begin(), seen.end(), canon) != seen.end()) continue;
    seen.push_back(canon);
    sddl += "(A;;GRGW;;;" + canon + ")";
  }
  return sddl;
}

// ---- PipeConn ----

Result<std::unique_ptr<PipeConn>> newPipeConn(Handle h, std::string name, uint32_t pid) {
  std::unique_ptr<PipeConn> c(new PipeConn(std::move(h), std::move(name), pid));
  for (PipeConn::IoState* st : {&c->rd_, &c->wr_}) {
    st->conn = c.get();
    st->timer.reset(CreateThreadpoolTimer(&PipeConn::onTimer, st, nullptr));
    if (!st->timer) return lastError("CreateThreadpoolTimer：");
    // Each kernel object call is a round trip to the server under Wine, so
    // the event lives as long as the connection. ReadFile and WriteFile
    // reset it when they start.
    st->ev.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!st->ev) return lastError("CreateEvent：");
  }
  return c;
}

PipeConn::PipeConn(Handle h, std::string name, uint32_t pid)
    : h_(std::move(h)), name_(std::move(name)), clientPID_(pid) {}

PipeConn::~PipeConn() { (void)close(); }

Error PipeConn::mapError(DWORD code) const {
  if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA)
    return eofError();
  if (closed_) return closedError();
  return sysError(fmt::format("pipe pipe {}: ", name_), code);
}

PipeConn::Moved PipeConn::transfer(IoState& st, bool reading, char* buf, DWORD n) {
  if (closed_) return {0, closedError()};
  OVERLAPPED ov{};
  ov.hEvent = st.ev.get();
  {
    std::lock_guard lock(st.mu);
    if (st.expired) return {0, timeoutError()};
    st.pending = &ov;
  }
  const BOOL ok = reading ? ReadFile(h_.get(), buf, n, nullptr, &ov)
                          : WriteFile(h_.get(), buf, n, nullptr, &ov);
  if (ok) {
    // Done at once (the usual write, and a read of bytes already there):
    // no wait and nothing left to cancel.
    DWORD moved = 0;
    GetOverlappedResult(h_.get(), &ov, &moved, FALSE);
    std::lock_guard lock(st.mu);
    st.pending = nullptr;
    return {moved, std::nullopt};
  }
  if (const DWORD err = GetLastError(); err != ERROR_IO_PENDING) {
    std::lock_guard lock(st.mu);
    st.pending = nullptr;
    return {0, mapError(err)};
  }
  {
    // A deadline or close that fell between the check above and the start
    // of the operation would otherwise be missed.
    std::lock_guard lock(st.mu);
    if (st.expired || closed_) CancelIoEx(h_.get(), &ov);
  }
  DWORD moved = 0;
  const BOOL done = GetOverlappedResult(h_.get(), &ov, &moved, TRUE);
  const DWORD err = done ? 0 : GetLastError();
  bool expired;
  {
    std::lock_guard lock(st.mu);
    st.pending = nullptr;
    expired = st.expired;
  }
  if (done) return {moved, std::nullopt};
  if (err == ERROR_OPERATION_ABORTED) {
    if (closed_) return {moved, closedError()};
    if (expired) return {moved, timeoutError()};
  }
  return {moved, mapError(err)};
}

Result<size_t> PipeConn::read(char* buf, size_t n) {
  std::lock_guard lock(rmu_);
  if (n == 0) return size_t{0};
  Moved m = transfer(rd_, true, buf, static_cast<DWORD>(std::min(n, kMaxTransfer)));
  // Bytes that arrived count; a failure that came with them is sticky
  // (closed, expired) or shows again on the next call.
  if (m.n > 0) return m.n;
  if (m.err) return *m.err;
  return eofError();
}

Result<size_t> PipeConn::write(const char* buf, size_t n) {
  std::lock_guard lock(wmu_);
  size_t done = 0;
  while (done < n) {
    Moved m = transfer(wr_, false, const_cast<char*>(buf + done),
                       static_cast<DWORD>(std::min(n - done, kMaxTransfer)));
    done += m.n;
    if (m.err) return *m.err;
    if (m.n == 0) return shortWriteError();
  }
  return done;
}

void PipeConn::expireLocked(IoState& st) {
  st.expired = true;
  if (st.pending) CancelIoEx(h_.get(), st.pending);
}

void PipeConn::armLocked(IoState& st, Deadline t, Deadline now) {
  FILETIME due = relativeDue(t - now);
  SetThreadpoolTimer(st.timer.get(), &due, 0, 0);
  st.armed = t;
}

// The server sets its read deadline before every request; re-arming the
// timer each time would cost two timer calls per request. An armed timer
// is left as it is unless the new deadline comes before it, and one that
// finds nothing to do when it fires is simply not re-armed.
void PipeConn::setDirection(IoState& st, Deadline t) {
  std::lock_guard lock(st.mu);
  if (st.shut) return;
  st.deadline = t;
  st.expired = false;
  if (t == kNoDeadline) return;
  const auto now = StreamClock::now();
  if (t <= now) {
    expireLocked(st);
    return;
  }
  if (st.armed != kNoDeadline && st.armed <= t) return;
  armLocked(st, t, now);
}

void CALLBACK PipeConn::onTimer(PTP_CALLBACK_INSTANCE, PVOID ctx, PTP_TIMER) {
  auto* st = static_cast<IoState*>(ctx);
  std::lock_guard lock(st->mu);
  // Whatever was armed has fired. A deadline cleared or already expired
  // needs nothing; one still ahead (moved later, or the timer's clock ran
  // early) is armed again for the rest.
  st->armed = kNoDeadline;
  if (st->shut || st->expired || st->deadline == kNoDeadline) return;
  const auto now = StreamClock::now();
  if (now < st->deadline) {
    armLocked(*st, st->deadline, now);
    return;
  }
  st->conn->expireLocked(*st);
}

void PipeConn::setDeadline(Deadline t) {
  setDirection(rd_, t);
  setDirection(wr_, t);
}
void PipeConn::setReadDeadline(Deadline t) { setDirection(rd_, t); }
void PipeConn::setWriteDeadline(Deadline t) { setDirection(wr_, t); }

Status PipeConn::close() {
  std::call_once(closeOnce_, [this] {
    closed_.exchange(true);
    CancelIoEx(h_.get(), nullptr);
    // Transfers in flight were cancelled; wait for them to come back.
    std::lock_guard r(rmu_);
    std::lock_guard w(wmu_);
    for (IoState* st : {&rd_, &wr_}) {
      {
        std::lock_guard lock(st->mu);
        st->shut = true;
      }
      // The callback takes st->mu, so it is waited for outside of it.
      st->timer.reset();
    }
    h_.reset();
  });
  return {};
}

// ---- PipeListener ----

Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view name, std::string_view sddl,
                                                 CreateNamedPipeFn create) {
  std::unique_ptr<PipeListener> l(new PipeListener());
  l->name_ = std::string(name);
  l->wname_ = toWide(name);
  l->create_ = create ? std::move(create) : CreateNamedPipeFn(CreateNamedPipeW);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return lastError("安全描述符：");
  l->sd_.reset(sd);
  l->sa_.nLength = sizeof(SECURITY_ATTRIBUTES);
  l->sa_.lpSecurityDescriptor = sd;
  l->sa_.bInheritHandle = FALSE;
  l->closeEv_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!l->closeEv_) return lastError("CreateEvent：");
  auto first = l->instance(true);
  if (!first) {
    l->closeEv_.reset();
    const auto code = first.error().systemCode();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)
      return first.error().wrap(fmt::format("管道 {} 已经被别的进程占着：", l->name_));
    return first.error();
  }
  l->next_ = std::move(*first);
  return l;
}

PipeListener::~PipeListener() { (void)close(); }

Result<Handle> PipeListener::instance(bool first) {
  Handle h(create_(wname_.c_str(), first ? kFirstInstanceFlags : kInstanceFlags, kPipeMode,
                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &sa_));
  // The system's own text, as ListenPipe returns it unless the name is taken.
  if (!h) return lastError("");
  return h;
}

Status PipeListener::waitConnect(HANDLE h) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev) return lastError("CreateEvent：");
  OVERLAPPED ov{};
  ov.hEvent = ev.get();
  if (ConnectNamedPipe(h, &ov)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_PIPE_CONNECTED) return {};
  if (err != ERROR_IO_PENDING) return sysError("ConnectNamedPipe：", err);
  const HANDLE events[2] = {ev.get(), closeEv_.get()};
  const DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) {
    DWORD n = 0;
    if (!GetOverlappedResult(h, &ov, &n, FALSE)) return lastError("ConnectNamedPipe：");
    return {};
  }
  err = GetLastError();
  // The connect still owns ov; it must be finished before ov goes away.
  CancelIoEx(h, &ov);
  DWORD n = 0;
  GetOverlappedResult(h, &ov, &n, TRUE);
  if (w == WAIT_OBJECT_0 + 1) return closedError();
  return sysError("WaitForMultipleObjects：", err);
}

Result<std::unique_ptr<Stream>> PipeListener::accept() {
  std::lock_guard acceptLock(acceptM_);
  while (!closed_) {
    HANDLE h;
    {
      std::lock_guard lock(mu_);
      if (!next_) {
        auto spare = instance(false);
        if (!spare) return spare.error();
        next_ = std::move(*spare);
      }
      h = next_.get();
    }
    Status st = waitConnect(h);
    if (st) {
      Handle conn;
      {
        std::lock_guard lock(mu_);
        conn.reset(next_.release());
      }
      auto spare = instance(false);
      {
        std::lock_guard lock(mu_);
        if (spare) next_ = std::move(*spare);
      }
      ULONG pid = 0;
      if (!GetNamedPipeClientProcessId(conn.get(), &pid)) pid = 0;
      auto c = newPipeConn(std::move(conn), name_, pid);
      if (!c) return c.error();
      return std::unique_ptr<Stream>(std::move(*c));
    }
    if (closed_) return closedError();
    {
      // The replacement exists before the failed instance goes, so the name
      // is never free for another process to create with its own DACL. If
      // none can be made, the failed instance is disconnected and reused.
      auto spare = instance(false);
      std::lock_guard lock(mu_);
      if (next_.get() == h) {
        if (spare)
          next_ = std::move(*spare);
        else
          DisconnectNamedPipe(h);
      }
    }
    const auto code = st.error().systemCode();
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED)
      continue;  // a client that came and went, or an aborted connect
    return st.error();
  }
  return closedError();
}

Status PipeListener::close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return {};
  if (closeEv_) SetEvent(closeEv_.get());
  std::lock_guard acceptLock(acceptM_);
  std::lock_guard lock(mu_);
  next_.reset();
  closeEv_.reset();
  return {};
}

// ---- client ----

Result<std::unique_ptr<PipeConn>> DialPipe(std::string_view name,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = StreamClock::now() + timeout;
  const std::wstring wname = toWide(name);
  for (;;) {
    Handle h(CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         kDialFlags, nullptr));
    if (h) return newPipeConn(std::move(h), std::string(name), 0);
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY && StreamClock::now() <= deadline) {
      std::this_thread::sleep_for(kBusyRetry);
      continue;
    }
    return sysError(fmt::format("open {}: ", name), err);
  }
}

}  // namespace kh::winsys
