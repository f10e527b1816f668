// What the Linux whoami reads, as function values for the tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cmd/cli.h"
#include "linsys/identity.h"

namespace kh {

struct WhoamiSystem {
  std::function<linsys::Identity()> identity = linsys::CurrentIdentity;
  // An environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(const char* name)> env;
  // loginctl's answer for this process's session: its standard output, or
  // the error of a loginctl that is missing, fails or finds none.
  std::function<Result<std::string>()> loginctl;
};

// The real ones.
WhoamiSystem systemWhoami();

// This process's login session: XDG_SESSION_ID when set and not empty, else
// loginctl's answer; empty when neither gives one that looks like a session
// id (letters and digits).
std::string sessionOf(const WhoamiSystem& sys);

// One JSON line: elevated (the effective uid is root's), gid, groups (each
// with gid and name), session, uid and user, in that order.
Status whoamiCommand(const Args& args, Streams& io, const WhoamiSystem& sys);

}  // namespace kh
