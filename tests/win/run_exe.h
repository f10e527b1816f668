// Runs a program with arguments and collects its exit code and both streams.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct ExeRun {
  DWORD exitCode = 0;
  std::string out, err;
  bool ok = false;
};

std::wstring quoteArg(const std::wstring& arg);
ExeRun runExe(const std::wstring& exe, const std::vector<std::wstring>& args,
              DWORD timeoutMs = 30000);
// The path of the program under test, from the test environment.
std::wstring helperExe();
