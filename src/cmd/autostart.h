// autostart on / off / status: the App's start at logon, as the logged-on
// user. The command line is built here from a program path and arguments,
// so the App never quotes one; what the platform quotes, refuses and where
// it keeps the entry comes in as function values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cli.h"

namespace kh {

struct AutostartEntry {
  bool present = false;
  std::string command;    // as stored
  bool disabled = false;  // switched off by the desktop's own settings
};

struct AutostartSystem {
  // Help texts of --name, --command and --arg.
  std::string nameHelp, commandHelp, argHelp;
  // A program path the command line cannot carry, beyond a control
  // character (refused for every platform): refused as "--exe 不对".
  std::function<bool(std::string_view exe)> exeMalformed;
  // Whether the path names one program wherever the command runs from.
  std::function<bool(std::string_view exe)> exeAbsolute;
  // The platform's refusal of one argument, asked after an empty one and
  // before control characters are refused; none when it may stand.
  std::function<std::optional<Error>(std::string_view arg)> argRefusal;
  // The command line of the checked program and arguments.
  std::function<std::string(const std::string& exe, const std::vector<std::string>& args)> join;
  // What the platform cannot keep beyond the shared refusals; null: nothing.
  std::function<Status(const std::string& name)> checkName;
  std::function<Status(const std::string& command)> checkCommand;  // for on

  std::function<Result<AutostartEntry>(const std::string& name)> status;
  // On: the entry of that name runs command at logon, enabled; off: there
  // is no entry of that name (none is not an error).
  std::function<Status(const std::string& name, const std::string& command, bool on)> set;
};

// The platform's own.
AutostartSystem systemAutostart();

// The whole command: the arguments after "autostart".
Status autostartCommand(const Args& args, Streams& io, const AutostartSystem& sys);

// A C0 control character or DEL.
bool hasControl(std::string_view s);

}  // namespace kh
