#include "cmd/autostart.h"

#include "base/goquote.h"
#include "base/options.h"
#include "base/trim.h"
#include "cmd/commands.h"

namespace kh {
namespace {

constexpr std::string_view kWhichSub = "autostart 后面要写 on / off / status";

// What runs at logon splits exactly as given: a program path that names
// one program, and no empty argument (it would vanish) and nothing that
// ends a line inside one.
Result<std::string> buildCommand(const std::string& exe, const std::vector<std::string>& args,
                                 const AutostartSystem& sys) {
  if (hasControl(exe) || sys.exeMalformed(exe)) return Error("--exe 不对：" + goQuote(exe));
  if (!sys.exeAbsolute(exe)) return Error("--exe 要写绝对路径：" + goQuote(exe));
  for (const std::string& a : args) {
    if (a.empty()) return Error("--arg 不能是空的");
    if (std::optional<Error> e = sys.argRefusal(a)) return *e;
    if (hasControl(a)) return Error("--arg 不能有换行和控制字符：" + goQuote(a));
  }
  return sys.join(exe, args);
}

}  // namespace

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Status autostartCommand(const Args& args, Streams& io, const AutostartSystem& sys) {
  if (args.empty()) return Error(std::string(kWhichSub));
  const std::string& sub = args[0];
  OptionSet opts("autostart " + sub, io.err);
  opts.addString("name", "Kestrune", sys.nameHelp)
      .addString("command", "", sys.commandHelp)
      .addString("exe", "",
                 "开机时跑的程序（跟 --arg 一起用，引号这边加，App 那边不用管命令行转义）")
      .addList("arg", {}, sys.argHelp);
  if (Status st = opts.parseAll(Args(args.begin() + 1, args.end())); !st) return st;
  const std::string& name = opts.getString("name");
  // An empty name is the Run key's default value, which is no entry at all.
  if (name.empty()) return Error("--name 不能是空的");
  if (sys.checkName)
    if (Status st = sys.checkName(name); !st) return st;
  std::string command = opts.getString("command");
  if (const std::string& exe = opts.getString("exe"); !exe.empty()) {
    auto built = buildCommand(exe, opts.getList("arg"), sys);
    if (!built) return built.error();
    command = std::move(*built);
  }

  if (sub == "on") {
    if (trimSpace(command).empty()) return Error("要写 --exe（或 --command）");
    // A line break would end the command where the system reads it.
    if (hasControl(command)) return Error("--command 不能有换行和控制字符：" + goQuote(command));
    if (sys.checkCommand)
      if (Status st = sys.checkCommand(command); !st) return st;
    if (Status st = sys.set(name, command, true); !st) return st;
  } else if (sub == "off") {
    if (Status st = sys.set(name, "", false); !st) return st;
  } else if (sub != "status") {
    return Error(std::string(kWhichSub));
  }

  auto st = sys.status(name);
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

Status winAutostart(std::string_view, const Args& args, Streams& io) {
  return autostartCommand(args, io, systemAutostart());
}

}  // namespace kh
