// whoami: the user, groups and login session this process runs with. Always
// answers (what cannot be read is empty); fails only on an argument, which
// it takes none of, or when the answer cannot be written.
#include "cmd/whoami_linux.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/trim.h"
#include "cmd/commands.h"
#include "linsys/process.h"

namespace kh {
namespace {

// Debian's loginctl; run by its path, whatever PATH says.
constexpr const char* kLoginctl = "/usr/bin/loginctl";
// It asks logind over the system bus; a bus that hangs must not hang whoami.
constexpr std::chrono::milliseconds kLoginctlLimit{2000};
constexpr size_t kMaxSession = 64;

bool looksLikeSession(std::string_view s) {
  return !s.empty() && s.size() <= kMaxSession && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  });
}

Result<std::string> askLoginctl() {
  linsys::Command cmd;
  cmd.path = kLoginctl;
  // "auto": the caller's own session, else the user's graphical one.
  cmd.args = {"--no-pager", "show-session", "auto", "--property=Id", "--value"};
  cmd.env = {"LC_ALL=C"};
  Result<linsys::Completed> r = linsys::RunCollect(cmd, kLoginctlLimit, 4096);
  if (!r) return r.error();
  if (Status st = r->status(); !st) return st.error();
  return r->output;
}

}  // namespace

WhoamiSystem systemWhoami() {
  WhoamiSystem sys;
  sys.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): one thread here
    if (!v) return std::nullopt;
    return std::string(v);
  };
  sys.loginctl = askLoginctl;
  return sys;
}

std::string sessionOf(const WhoamiSystem& sys) {
  if (std::optional<std::string> v = sys.env("XDG_SESSION_ID"); v && !v->empty())
    return looksLikeSession(*v) ? *v : std::string();
  if (!sys.loginctl) return {};
  Result<std::string> out = sys.loginctl();
  if (!out) return {};
  const std::string id(trimSpace(*out));
  return looksLikeSession(id) ? id : std::string();
}

Status whoamiCommand(const Args& args, Streams& io, const WhoamiSystem& sys) {
  if (Status st = takeNoArguments("whoami", args, io); !st) return st;
  const linsys::Identity id = sys.identity();
  json::Writer w;
  w.beginObject().key("elevated").boolean(id.euid == 0).key("gid").uinteger(id.gid);
  w.key("groups").beginArray();
  for (const linsys::GroupName& g : id.groups)
    w.beginObject().key("gid").uinteger(g.gid).key("name").string(g.name).endObject();
  w.endArray();
  w.key("session")
      .string(sessionOf(sys))
      .key("uid")
      .uinteger(id.uid)
      .key("user")
      .string(id.user)
      .endObject();
  return printResult(io, w);
}

Status winWhoami(std::string_view, const Args& args, Streams& io) {
  return whoamiCommand(args, io, systemWhoami());
}

}  // namespace kh
