// The install family with the system calls that tests must replace: under
// Wine every process is elevated and no consent prompt is ever shown.
#pragma once

#include <functional>

#include "cmd/cli.h"
#include "winsys/elevate.h"

namespace kh {

struct AdminSeams {
  std::function<bool()> elevated;       // empty: winsys::IsElevated
  winsys::ShellExecuteFn shellExecute;  // empty: the real ShellExecuteExW
};

Status installWith(const Args& args, Streams& io, const AdminSeams& seams);
Status allowWith(const Args& args, Streams& io, const AdminSeams& seams);
Status uninstallWith(const Args& args, Streams& io, const AdminSeams& seams);
Status repairWith(const Args& args, Streams& io, const AdminSeams& seams);

}  // namespace kh
