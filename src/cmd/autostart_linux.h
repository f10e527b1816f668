// autostart on Linux: an XDG autostart entry, <name>.desktop in the user's
// autostart folder, its Exec quoted by the desktop-entry rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/autostart.h"

namespace kh {

// Exec's value as written in the file for the program and its arguments:
// each one holding a reserved character in double quotes with '"', '`', '$'
// and '\' escaped by a backslash; then every backslash doubled (the file's
// string escape, undone before the quotes) and every '%' doubled (the
// field-code escape).
std::string desktopExec(const std::string& exe, const std::vector<std::string>& args);

// The autostart folder: $XDG_CONFIG_HOME/autostart, else
// $HOME/.config/autostart, else the same below home (the user database's
// entry). A variable that is empty or not an absolute path is not set.
Result<std::string> autostartDir(const std::function<std::optional<std::string>(const char*)>& env,
                                 const std::string& home);

// The entries in the folder that dir gives (asked on every use). A link
// or anything but a regular file at an entry's name is never followed: on
// replaces it, off removes it, status refuses it.
AutostartSystem linuxAutostart(const std::function<Result<std::string>()>& dir);

}  // namespace kh
