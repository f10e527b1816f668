#include "cmd/autostart_linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/goquote.h"
#include "base/trim.h"
#include "base/utf.h"
#include "linsys/identity.h"

namespace kh {
namespace {

// The reserved characters of the freedesktop.org desktop-entry format: an
// argument that holds one goes in quotes. (Control characters never reach here.)
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Escaped by a backslash inside the quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";
// No entry is near this; a bigger file is not one of ours.
constexpr size_t kMaxEntry = size_t{1} << 20;
constexpr std::string_view kGroup = "[Desktop Entry]";

std::string quoteArg(std::string_view a) {
  if (a.find_first_of(kReserved) == std::string_view::npos) return std::string(a);
  std::string q = "\"";
  for (char c : a) {
    if (kEscapedInQuotes.find(c) != std::string_view::npos) q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

// The file's escapes for a string value: the backslash.
std::string escapeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string entryPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".desktop";
}

// The folder and its missing parents, made 0700 as the XDG base-directory
// rules ask. Links on the way are followed: a ~/.config that
// leads into a dotfiles checkout is the user's own choice.
Status makeFolder(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string level = dir.substr(0, i);
    if (::mkdir(level.c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Error::posix(e, "mkdir " + level + "：" + errnoText(e));
  }
  return {};
}

// The keys of the [Desktop Entry] group that matter here; the first of a
// key counts. Blanks around '=' are not part of key or value.
AutostartEntry parseEntry(std::string_view text) {
  AutostartEntry e;
  e.present = true;
  bool inGroup = false, sawExec = false, sawHidden = false, sawGnome = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = trimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == kGroup;
      continue;
    }
    const size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    const std::string_view key = trimSpace(line.substr(0, eq));
    const std::string_view value = trimSpace(line.substr(eq + 1));
    if (key == "Exec" && !sawExec) {
      e.command = std::string(value);
      sawExec = true;
    } else if (key == "Hidden" && !sawHidden) {
      // The desktop's "deleted by the user".
      if (value == "true") e.disabled = true;
      sawHidden = true;
    } else if (key == "X-GNOME-Autostart-enabled" && !sawGnome) {
      // What GNOME's settings write when the user switches an entry off.
      if (value == "false") e.disabled = true;
      sawGnome = true;
    }
  }
  return e;
}

}  // namespace

std::string desktopExec(const std::string& exe, const std::vector<std::string>& args) {
  std::string line = quoteArg(exe);
  for (const std::string& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  std::string out;
  for (char c : escapeValue(line)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

Result<std::string> autostartDir(const std::function<std::optional<std::string>(const char*)>& env,
                                 const std::string& home) {
  auto var = [&](const char* name) {
    std::optional<std::string> v = env(name);
    return v && absolute(*v) ? *v : std::string();
  };
  if (std::string cfg = var("XDG_CONFIG_HOME"); !cfg.empty()) return cfg + "/autostart";
  std::string h = var("HOME");
  if (h.empty() && absolute(home)) h = home;
  if (h.empty()) return Error("找不到自启动目录：XDG_CONFIG_HOME 和 HOME 都没设，用户也没有家目录");
  return h + "/.config/autostart";
}

AutostartSystem linuxAutostart(const std::function<Result<std::string>()>& dir) {
  AutostartSystem sys;
  sys.nameHelp = "自启动项的文件名（不带 .desktop）";
  sys.commandHelp = "写进 Exec= 的整条命令行（按 .desktop 的规矩转义好）";
  sys.argHelp = "程序后面跟的参数（可以写多次，空格和引号这边按 .desktop 的规矩加引号）";
  // The file is UTF-8, and the program's name may not hold '='.
  sys.exeMalformed = [](std::string_view exe) {
    return exe.find('=') != std::string_view::npos || !validUtf8(exe);
  };
  sys.exeAbsolute = absolute;
  sys.argRefusal = [](std::string_view a) -> std::optional<Error> {
    if (!validUtf8(a)) return Error("--arg 不是 UTF-8：" + goQuote(a));
    return std::nullopt;
  };
  sys.join = desktopExec;
  sys.checkName = [](const std::string& name) -> Status {
    if (name.find('/') != std::string::npos || hasControl(name) || !validUtf8(name) ||
        name[0] == '.')
      return Error("--name 要是一个文件名（不带 / 和控制字符，不以 . 开头）：" + goQuote(name));
    return {};
  };
  sys.checkCommand = [](const std::string& command) -> Status {
    if (!validUtf8(command)) return Error("--command 不是 UTF-8：" + goQuote(command));
    return {};
  };
  sys.status = [dir](const std::string& name) -> Result<AutostartEntry> {
    Result<std::string> d = dir();
    if (!d) return d.error();
    Result<std::string> text = readRegularFile(entryPath(*d, name), kMaxEntry);
    if (!text) {
      if (text.error().is(ErrorKind::NotFound)) return AutostartEntry{};
      return text.error();
    }
    return parseEntry(*text);
  };
  sys.set = [dir](const std::string& name, const std::string& command, bool on) -> Status {
    Result<std::string> d = dir();
    if (!d) return d.error();
    const std::string path = entryPath(*d, name);
    if (!on) return removeFile(path);
    if (Status st = makeFolder(*d); !st) return st;
    // Written afresh: whatever switched it off goes with the old file.
    return writeFileAtomic(path, std::string(kGroup) +
                                     "\n"
                                     "Type=Application\n"
                                     "Name=" +
                                     escapeValue(name) + "\nExec=" + command + "\n");
  };
  return sys;
}

AutostartSystem systemAutostart() {
  return linuxAutostart([]() -> Result<std::string> {
    return autostartDir(
        [](const char* name) -> std::optional<std::string> {
          const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once here
          if (!v) return std::nullopt;
          return std::string(v);
        },
        linsys::CurrentIdentity().home);
  });
}

}  // namespace kh
