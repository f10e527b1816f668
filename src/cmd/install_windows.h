// The install family with the system calls that tests must replace: under
// Wine every process is elevated and no consent prompt is ever shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cmd/cli.h"
#include "winsys/elevate.h"

namespace kh {

// Administrators and LocalSystem own the program files; users may only read
// and run them, so nobody can swap the executable the service runs.
inline constexpr std::string_view kProgramDirSDDL =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

struct AdminSeams {
  std::function<bool()> elevated;       // empty: winsys::IsElevated
  winsys::ShellExecuteFn shellExecute;  // empty: the real ShellExecuteExW
  // The path this program was started by, links not resolved (empty:
  // winsys::ExePath).
  std::function<Result<std::string>()> startedAs;
};

Status installWith(const Args& args, Streams& io, const AdminSeams& seams);
Status allowWith(const Args& args, Streams& io, const AdminSeams& seams);
Status uninstallWith(const Args& args, Streams& io, const AdminSeams& seams);
Status repairWith(const Args& args, Streams& io, const AdminSeams& seams);

}  // namespace kh
