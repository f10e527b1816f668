// whoami: the user, session and elevation this process runs with. Always
// answers (an unreadable SID is the empty string); fails only on an
// argument, which it takes none of, or when the answer cannot be written.
#include "cmd/commands.h"
#include "winsys/elevate.h"
#include "winsys/peer.h"

namespace kh {

Status winWhoami(std::string_view, const Args& args, Streams& io) {
  if (Status st = takeNoArguments("whoami", args, io); !st) return st;
  auto sid = winsys::CurrentUserSID();
  json::Writer w;
  w.beginObject()
      .key("elevated")
      .boolean(winsys::IsElevated())
      .key("session")
      .uinteger(winsys::CurrentSessionID())
      .key("sid")
      .string(sid ? *sid : std::string())
      .endObject();
  return printResult(io, w);
}

}  // namespace kh
