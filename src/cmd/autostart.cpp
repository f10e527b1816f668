// autostart on / off / status: the App's start at logon, as the logged-on
// user. The command line is built here so the App never quotes one.
#include "winsys/autostart.h"

#include <fmt/format.h>

#include "base/goquote.h"
#include "base/options.h"
#include "base/trim.h"
#include "base/win32.h"
#include "cmd/commands.h"

namespace kh {
namespace {

constexpr std::string_view kWhichSub = "autostart 后面要写 on / off / status";

// The longest command line a Run value may hold: Windows runs none longer
// at logon (it documents 260 characters, counted in UTF-16).
constexpr size_t kMaxRunCommand = 260;

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A drive and its root, or a share: at logon the command runs in a folder
// nobody chose, where a relative path names whatever lies there.
bool absolutePath(std::string_view p) {
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z') && p[1] == ':' && sep(p[2]))
    return true;
  return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

// The program path in quotes, then each argument after one space. What
// would need quoting is refused rather than quoted, so what Windows runs at
// logon splits exactly as given: no quote in the path and no backslash at
// its end (it would escape the closing quote), no empty argument (it would
// vanish), nothing that separates or ends an argument inside one.
Result<std::string> buildCommand(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.find('"') != std::string::npos || hasControl(exe) || exe.back() == '\\')
    return Error("--exe 不对：" + goQuote(exe));
  if (!absolutePath(exe)) return Error("--exe 要写绝对路径：" + goQuote(exe));
  std::string cmd = "\"" + exe + "\"";
  for (const std::string& a : args) {
    if (a.empty()) return Error("--arg 不能是空的");
    if (a.find_first_of(" \t\"") != std::string::npos)
      return Error("--arg 不能有空格和引号：" + goQuote(a));
    if (hasControl(a)) return Error("--arg 不能有换行和控制字符：" + goQuote(a));
    cmd += ' ';
    cmd += a;
  }
  return cmd;
}

}  // namespace

Status winAutostart(std::string_view, const Args& args, Streams& io) {
  if (args.empty()) return Error(std::string(kWhichSub));
  const std::string& sub = args[0];
  OptionSet opts("autostart " + sub, io.err);
  opts.addString("name", "Kestrune", "Run 里的值名")
      .addString("command", "", "开机时跑的整条命令行（程序路径要带引号）")
      .addString("exe", "",
                 "开机时跑的程序（跟 --arg 一起用，引号这边加，App 那边不用管命令行转义）")
      .addList("arg", {}, "程序后面跟的参数（可以写多次，不能有空格和引号）");
  if (Status st = opts.parseAll(Args(args.begin() + 1, args.end())); !st) return st;
  const std::string& name = opts.getString("name");
  // An empty name is the Run key's default value, which is no entry at all.
  if (name.empty()) return Error("--name 不能是空的");
  std::string command = opts.getString("command");
  if (const std::string& exe = opts.getString("exe"); !exe.empty()) {
    auto built = buildCommand(exe, opts.getList("arg"));
    if (!built) return built.error();
    command = std::move(*built);
  }

  if (sub == "on") {
    if (trimSpace(command).empty()) return Error("要写 --exe（或 --command）");
    // A line break would end the command where Windows reads it.
    if (hasControl(command)) return Error("--command 不能有换行和控制字符：" + goQuote(command));
    if (const size_t n = winsys::toWide(command).size(); n > kMaxRunCommand)
      return Error(fmt::format("开机时跑的命令行最多 {} 个字符，这条有 {} 个", kMaxRunCommand, n));
    if (Status st = winsys::SetAutostart(name, command, true); !st) return st;
  } else if (sub == "off") {
    if (Status st = winsys::SetAutostart(name, "", false); !st) return st;
  } else if (sub != "status") {
    return Error(std::string(kWhichSub));
  }

  auto st = winsys::AutostartStatus(name);
  if (!st) return st.error();
  json::Writer w;
  // Sorted member order, as for every keyed answer.
  w.beginObject()
      .key("command")
      .string(st->command)
      .key("disabled_by_system")
      .boolean(st->disabled)
      .key("enabled")
      .boolean(st->present && !st->disabled)
      .key("ok")
      .boolean(true)
      .key("present")
      .boolean(st->present)
      .endObject();
  return printResult(io, w);
}

}  // namespace kh
