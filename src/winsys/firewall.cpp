#include "winsys/firewall.h"

#include <windows.h>

#include "base/trim.h"
#include "base/utf.h"
#include "winsys/known_paths.h"
#include "winsys/proc.h"
#include "winsys/secure.h"
#include "winsys/util.h"

namespace kh::winsys {
namespace {

// netsh writes in the console's OEM code page, not UTF-8; on a Chinese
// system its messages would otherwise reach the log as mojibake.
std::string consoleText(std::string_view bytes) {
  if (validUtf8(bytes)) return std::string(bytes);
  const int n =
      MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return fromWide(wide);
}

}  // namespace

std::string SingTunRuleName(std::string_view exe) {
  std::string abs(exe);
  const std::wstring wide = toWide(exe);
  if (!wide.empty() && wide.find(L'\0') == std::wstring::npos) {
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n > 0) {
      std::wstring buf(n, L'\0');
      n = GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
      if (n > 0 && n < buf.size()) abs = fromWide(std::wstring_view(buf.data(), n));
    }
  }
  return "sing-tun (" + abs + ")";
}

std::string netshPath() { return SystemDir() + "\\netsh.exe"; }

Error cmdError(const Error& err, std::string_view output) {
  const std::string_view out = trimAsciiSpace(output);
  if (out.empty()) return err.wrapAs(err.message());
  return err.wrapAs(err.message() + "：" + std::string(out));
}

Result<bool> DeleteFirewallRule(std::string_view name, const std::string& netsh,
                                std::chrono::milliseconds limit) {
  Command cmd;
  cmd.path = netsh;
  cmd.args = {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
  cmd.attr = {CREATE_NO_WINDOW, true};
  auto run = RunCollect(std::move(cmd), limit);
  if (!run) return cmdError(run.error(), "");
  if (!run->killed && run->exitCode == 0) return true;
  if (!run->killed && run->exitCode == 1) return false;
  return cmdError(run->status().error(), consoleText(run->output));
}

}  // namespace kh::winsys
