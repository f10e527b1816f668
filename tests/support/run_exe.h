// Runs a program with arguments and collects its exit code and both streams.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "winsys/util.h"

namespace khtest {

struct ExeRun {
  DWORD exitCode = 0;
  std::string out, err;
  bool ok = false;
};

std::wstring quoteArg(const std::wstring& arg);

// Asked before every start below; false refuses the start (the check has
// said why). The test program sets it (test_locks.h); unset, all start.
using StartCheck = bool (*)(const std::wstring& exe, const std::vector<std::wstring>& args);
void setStartCheck(StartCheck check);

// Starts exe with args, without a window, its output and error the given
// inheritable handles (null: the null device) and its input the given one
// (null: the null device), as the primary token (null: as this process). The
// process handle, empty when the start failed.
kh::winsys::Handle startProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                                HANDLE out, HANDLE err, DWORD* pid = nullptr,
                                HANDLE token = nullptr, HANDLE in = nullptr);
ExeRun runExe(const std::wstring& exe, const std::vector<std::wstring>& args,
              DWORD timeoutMs = 30000);
// The same with input written to its standard input through a pipe, which
// is closed after it. The program may stop reading early.
ExeRun runExeWithInput(const std::wstring& exe, const std::vector<std::wstring>& args,
                       std::string_view input, DWORD timeoutMs = 30000);
// The same with standard output on the given inheritable handle (a pipe
// whose reader has gone, INVALID_HANDLE_VALUE for none at all, a full
// device) instead of a pipe of its own; out stays empty.
ExeRun runExeOutputTo(const std::wstring& exe, const std::vector<std::wstring>& args, HANDLE out,
                      std::string_view input = {}, DWORD timeoutMs = 30000);
// The same with both streams written to files in folder (out.txt, err.txt)
// and the end the process's own: a process Wine starts on the way (the
// desktop process behind ShellExecuteEx) inherits the streams and outlives
// the command. As the primary token (null: as this process).
ExeRun runExeToFiles(const std::wstring& exe, const std::vector<std::wstring>& args,
                     const std::string& folder, HANDLE token = nullptr, DWORD timeoutMs = 120000);
// Exit code and both streams, for a failed expectation.
std::string show(const ExeRun& r);
// The program under test: KH_EXE, else the one in the build tree this
// program runs from.
std::wstring helperExe();
// The folder of the stand-ins (fake sing-box, netsh, service, pipe client)
// and the Windows benchmarks: KH_TOOLS, else tools in the build tree this
// program runs from.
std::string toolsDir();

}  // namespace khtest

// The names as the tests first knew them, at global scope.
using khtest::ExeRun;
using khtest::helperExe;
using khtest::quoteArg;
using khtest::runExe;
using khtest::runExeOutputTo;
using khtest::runExeToFiles;
using khtest::runExeWithInput;
using khtest::show;
using khtest::startProcess;
