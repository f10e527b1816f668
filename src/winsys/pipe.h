// Both ends of the control pipe: the listener with its spare instance, one
// connected instance with overlapped transfers and per-direction deadlines,
// and the client's dial.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "winsys/util.h"

namespace kh::winsys {

// LocalSystem and Administrators get everything, nobody else anything.
inline constexpr std::string_view kPipeBaseSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Whether s is a SID written as "S-1-…" that the system also takes; an
// SDDL alias such as "WD" or "AU" is not.
bool ValidSidString(const std::string& s);

// s parsed by the system and written back by it, so one user has one
// spelling ("S-1-5-21-1-2-3-01002" is "S-1-5-21-1-2-3-1002"). Not a SID by
// isSidText, refused by the system, or written back in a form isSidText
// does not take (an authority beyond 32 bits): "不是 SID：%s".
Result<std::string> CanonicalSid(const std::string& s);

// The pipe's descriptor: the base plus generic read and write for each
// listed SID in its canonical spelling (empty entries and SIDs already
// listed in any spelling skipped). An entry that is not
// written as "S-…" (an alias such as "WD" would admit everyone) is skipped
// and named through log; one that is but does not convert: "不是 SID：%q".
Result<std::string> PipeSDDL(const std::vector<std::string>& allowSids,
                             const std::function<void(const std::string&)>& log = {});

// CreateNamedPipeW's signature; a seam so tests can see the arguments and
// make the first instance fail as a second server on Windows would.
using CreateNamedPipeFn =
    std::function<HANDLE(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                         DWORD outSize, DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES sa)>;

struct ThreadpoolTimerTraits {
  using Value = PTP_TIMER;
  static Value none() { return nullptr; }
  static bool invalid(Value v) { return v == nullptr; }
  // Cancels, waits for a running callback, frees.
  static void close(Value v) {
    SetThreadpoolTimer(v, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(v, TRUE);
    CloseThreadpoolTimer(v);
  }
};
using ThreadpoolTimer = Scoped<ThreadpoolTimerTraits>;

class PipeConn;

// One connected pipe instance. Closing it does not flush or disconnect.
class PipeConn final : public Stream {
 public:
  ~PipeConn() override;
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  Result<size_t> write(const char* buf, size_t n) override;
  Status close() override;
  void setDeadline(Deadline t) override;
  void setReadDeadline(Deadline t) override;
  void setWriteDeadline(Deadline t) override;

  // The client's process id as seen at accept time; 0 when unknown and
  // always 0 on the client side.
  uint32_t clientPID() const { return clientPID_; }
  // The instance handle, for identification; valid until close.
  HANDLE handle() const { return h_.get(); }
  const std::string& name() const { return name_; }

 private:
  // One direction. Lock order: rmu_, then wmu_, then a direction's mu.
  struct IoState {
    std::mutex mu;
    Deadline deadline = kNoDeadline;
    ThreadpoolTimer timer;  // created with the connection, armed on demand
    // When the timer is due, kNoDeadline when it is not known to be armed.
    // A deadline at or after it needs no new arming: the callback re-arms
    // for the rest, so moving a deadline later costs nothing.
    Deadline armed = kNoDeadline;
    Handle ev;  // the transfers' event, one at a time under rmu_ or wmu_
    OVERLAPPED* pending = nullptr;
    bool expired = false;
    bool shut = false;  // set by close: no more arming or cancelling
    PipeConn* conn = nullptr;
  };
  struct Moved {
    size_t n = 0;
    std::optional<Error> err;
  };

  PipeConn(Handle h, std::string name, uint32_t pid);
  friend Result<std::unique_ptr<PipeConn>> newPipeConn(Handle h, std::string name, uint32_t pid);

  Moved transfer(IoState& st, bool reading, char* buf, DWORD n);
  Error mapError(DWORD code) const;
  void setDirection(IoState& st, Deadline t);
  void expireLocked(IoState& st);
  static void armLocked(IoState& st, Deadline t, Deadline now);
  static void CALLBACK onTimer(PTP_CALLBACK_INSTANCE, PVOID ctx, PTP_TIMER);

  Handle h_;
  std::string name_;
  uint32_t clientPID_ = 0;
  IoState rd_, wr_;
  std::mutex rmu_, wmu_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
};

// Wraps a connected instance (server or client side). Fails only when the
// deadline timers or the transfer events cannot be made.
Result<std::unique_ptr<PipeConn>> newPipeConn(Handle h, std::string name, uint32_t pid);

// Owns the pipe name and hands out one connection per client. A spare
// instance always waits for the next client, so one that arrives between
// two accepts is kept. Lock order: acceptM_, then mu_.
class PipeListener final : public Listener {
 public:
  ~PipeListener() override;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  Result<std::unique_ptr<Stream>> accept() override;
  Status close() override;
  std::string addr() const override { return name_; }

 private:
  PipeListener() = default;
  friend Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view, std::string_view,
                                                          CreateNamedPipeFn);
  Result<Handle> instance(bool first);
  Status waitConnect(HANDLE h);

  std::string name_;
  std::wstring wname_;
  LocalMem sd_;
  SECURITY_ATTRIBUTES sa_{};
  CreateNamedPipeFn create_;
  std::mutex acceptM_;
  std::mutex mu_;
  Handle next_;
  Handle closeEv_;
  std::atomic<bool> closed_{false};
};

// Listens on name with the descriptor of sddl; the first instance exists on
// return. Fails on a bad descriptor, and with an error naming the pipe when
// another process owns the name.
Result<std::unique_ptr<PipeListener>> ListenPipe(std::string_view name, std::string_view sddl,
                                                 CreateNamedPipeFn create = nullptr);

// Opens the pipe for identification only, retrying every 20 ms while all
// instances are busy until the time-out; the error names the pipe.
Result<std::unique_ptr<PipeConn>> DialPipe(std::string_view name,
                                           std::chrono::milliseconds timeout);

}  // namespace kh::winsys
