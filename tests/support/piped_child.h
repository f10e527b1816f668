// A program with its standard input and output on pipes that this process
// holds, so a test can feed, read and close either end while it runs.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"
#include "run_exe.h"
#include "winsys/util.h"

namespace khtest {

// The exit code of a process, or nothing while it still runs after limit.
inline std::optional<DWORD> waitExitCode(HANDLE process, std::chrono::milliseconds limit) {
  if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 10000);
    }
  }

  // Standard error goes to the null device. Without readOutput the read end
  // of its output is closed before it starts: nobody reads from the start.
  bool start(const std::string& exe, const std::vector<std::string>& args, bool readOutput = true) {
    using kh::winsys::Handle;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle inR, outW;
    if (!CreatePipe(inR.receive(), in_.receive(), &sa, 0)) return false;
    if (!CreatePipe(out_.receive(), outW.receive(), &sa, 0)) return false;
    SetHandleInformation(in_.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_.get(), HANDLE_FLAG_INHERIT, 0);
    if (!readOutput) out_.reset();
    std::vector<std::wstring> wargs;
    for (const auto& a : args) wargs.push_back(kh::winsys::toWide(a));
    process_ = startProcess(kh::winsys::toWide(exe), wargs, outW.get(), nullptr, nullptr, nullptr,
                            inR.get());
    return bool(process_);
  }

  bool writeIn(std::string_view text) {
    DWORD n = 0;
    return in_ && WriteFile(in_.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) &&
           n == text.size();
  }
  void closeIn() { in_.reset(); }
  void closeOut() { out_.reset(); }

  // The next line of its output with its line feed, or nothing when none
  // comes within limit or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    // Done at a whole line, or when the output has ended or failed.
    eventually(
        [&] {
          while (buf_.find('\n') == std::string::npos) {
            DWORD avail = 0;
            if (!out_ || !PeekNamedPipe(out_.get(), nullptr, 0, nullptr, &avail, nullptr))
              return true;
            if (avail == 0) return false;
            std::string chunk(avail, '\0');
            DWORD n = 0;
            if (!ReadFile(out_.get(), chunk.data(), avail, &n, nullptr)) return true;
            buf_.append(chunk, 0, n);
          }
          return true;
        },
        limit);
    const size_t nl = buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf_.substr(0, nl + 1);
    buf_.erase(0, nl + 1);
    return line;
  }

  // The exit code, or nothing while it still runs after limit.
  std::optional<DWORD> waitExit(std::chrono::milliseconds limit) {
    return waitExitCode(process_.get(), limit);
  }
  HANDLE process() const { return process_.get(); }

 private:
  kh::winsys::Handle process_, in_, out_;
  std::string buf_;
};

}  // namespace khtest
