// autostart on Windows: a value under the current user's Run key, its
// command line a quoted program path and arguments that need no quoting.
#include <fmt/format.h>

#include "base/goquote.h"
#include "base/win32.h"
#include "cmd/autostart.h"
#include "winsys/autostart.h"

namespace kh {
namespace {

// The longest command line a Run value may hold: Windows runs none longer
// at logon (it documents 260 characters, counted in UTF-16).
constexpr size_t kMaxRunCommand = 260;

bool sep(char c) { return c == '\\' || c == '/'; }

}  // namespace

AutostartSystem systemAutostart() {
  AutostartSystem sys;
  sys.nameHelp = "Run 里的值名";
  sys.commandHelp = "开机时跑的整条命令行（程序路径要带引号）";
  sys.argHelp = "程序后面跟的参数（可以写多次，不能有空格和引号）";
  // The path goes in quotes: no quote in it and no backslash at its end (it
  // would escape the closing quote).
  sys.exeMalformed = [](std::string_view exe) {
    return exe.find('"') != std::string_view::npos || exe.back() == '\\';
  };
  // A drive and its root, or a share: at logon the command runs in a folder
  // nobody chose, where a relative path names whatever lies there.
  sys.exeAbsolute = [](std::string_view p) {
    if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && sep(p[2]))
      return true;
    return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
  };
  // What would need quoting is refused rather than quoted, so what Windows
  // runs at logon splits exactly as given.
  sys.argRefusal = [](std::string_view a) -> std::optional<Error> {
    if (a.find_first_of(" \t\"") != std::string_view::npos)
      return Error("--arg 不能有空格和引号：" + goQuote(a));
    return std::nullopt;
  };
  sys.join = [](const std::string& exe, const std::vector<std::string>& args) {
    std::string cmd = "\"" + exe + "\"";
    for (const std::string& a : args) {
      cmd += ' ';
      cmd += a;
    }
    return cmd;
  };
  sys.checkCommand = [](const std::string& command) -> Status {
    if (const size_t n = winsys::toWide(command).size(); n > kMaxRunCommand)
      return Error(fmt::format("开机时跑的命令行最多 {} 个字符，这条有 {} 个", kMaxRunCommand, n));
    return {};
  };
  sys.status = [](const std::string& name) -> Result<AutostartEntry> {
    auto st = winsys::AutostartStatus(name);
    if (!st) return st.error();
    return AutostartEntry{st->present, std::move(st->command), st->disabled};
  };
  sys.set = [](const std::string& name, const std::string& command, bool on) {
    return winsys::SetAutostart(name, command, on);
  };
  return sys;
}

}  // namespace kh
