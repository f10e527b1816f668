// fake-netsh.exe: a stand-in for "netsh advfirewall firewall delete rule
// name=X" (Wine's netsh answers 0 to everything). Rules live in the file
// named by KH_FAKE_NETSH_RULES, one UTF-8 name per line; each call appends
// its arguments, one per line after a line "--", to KH_FAKE_NETSH_LOG.
//
//   a listed rule        removed from the file, "Deleted 1 rule(s)." exit 0
//   an unlisted rule     "No rules match the specified criteria." exit 1
//   name=exit=N          prints padded text and exits with N
//   name=hang            sleeps a minute
//   name=oem             prints bytes that are not UTF-8 (code page text)
//   anything else        usage text, exit 1
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>
#include <vector>

#include "winsys/util.h"
// Small file helpers, shared with the tests.
#include "winsys_fixture.h"

namespace {

using kh::winsys::fromWide;
using kh::winsys::Handle;
using kh::winsys::toWide;

void out(std::string_view text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

std::string env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? fromWide(std::wstring_view(buf, n)) : std::string();
}

void writeFile(const std::string& path, std::string_view text, bool append) {
  Handle h(CreateFileW(toWide(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                       append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr));
  if (!h) return;
  DWORD n = 0;
  WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int wmain(int, wchar_t**) {
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  kh::winsys::LocalMem argvOwner(wargv);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < argc; ++i) args.push_back(fromWide(wargv[i]));

  if (const std::string log = env(L"KH_FAKE_NETSH_LOG"); !log.empty()) {
    std::string entry = "--\n";
    for (const auto& a : args) entry += a + "\n";
    writeFile(log, entry, true);
  }

  const bool shape = args.size() == 5 && args[0] == "advfirewall" && args[1] == "firewall" &&
                     args[2] == "delete" && args[3] == "rule" && args[4].rfind("name=", 0) == 0;
  if (!shape) {
    out("\r\nThe following command was not found: " + (args.empty() ? "" : args[0]) + ".\r\n");
    return 1;
  }
  const std::string name = args[4].substr(5);
  if (name.rfind("exit=", 0) == 0) {
    out("\r\n  fake netsh failed \r\n\r\n");
    return static_cast<int>(std::stoul(name.substr(5)));
  }
  if (name == "hang") {
    Sleep(60000);
    return 0;
  }
  if (name == "oem") {
    out("\r\n\x82\xa0 failed\r\n");
    return 2;
  }

  const std::string rulesPath = env(L"KH_FAKE_NETSH_RULES");
  const std::string rules = rulesPath.empty() ? std::string() : khtest::readFile(rulesPath);
  std::string kept;
  bool found = false;
  size_t at = 0;
  while (at < rules.size()) {
    size_t end = rules.find('\n', at);
    if (end == std::string::npos) end = rules.size();
    const std::string line = rules.substr(at, end - at);
    if (!found && line == name)
      found = true;
    else if (!line.empty())
      kept += line + "\n";
    at = end + 1;
  }
  if (!found) {
    out("\r\nNo rules match the specified criteria.\r\n\r\n");
    return 1;
  }
  writeFile(rulesPath, kept, false);
  out("\r\nDeleted 1 rule(s).\r\nOk.\r\n\r\n");
  return 0;
}
