// Runs a program with arguments and collects its exit code and both streams.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "winsys/util.h"

struct ExeRun {
  DWORD exitCode = 0;
  std::string out, err;
  bool ok = false;
};

std::wstring quoteArg(const std::wstring& arg);

// Starts exe with args, without a window, its standard input the null device
// and its output and error the given inheritable handles (null: the null
// device), as the primary token (null: as this process). The process handle,
// empty when the start failed.
kh::winsys::Handle startProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                                HANDLE out, HANDLE err, DWORD* pid = nullptr,
                                HANDLE token = nullptr);
ExeRun runExe(const std::wstring& exe, const std::vector<std::wstring>& args,
              DWORD timeoutMs = 30000);
// The path of the program under test, from the test environment.
std::wstring helperExe();
