// protect / unprotect: one base64 text on standard input, sealed or unsealed
// with DPAPI for the current user, one base64 line out.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/trim.h"
#include "cmd/commands.h"
#include "winsys/dpapi.h"

namespace kh {

Status winDPAPI(std::string_view word, const Args& args, Streams& io) {
  if (Status st = takeNoArguments(std::string(word), args, io); !st) return st;
  const bool protect = word == "protect";
  const size_t limit = protect ? kDPAPIInputLimit : kUnprotectInputLimit;
  // One byte past the limit tells a full input from a longer one: nothing
  // is ever sealed without its tail.
  auto input = readUpTo(io.in, limit + 1);
  if (!input) return input.error();
  if (input->size() > limit) return Error(fmt::format("标准输入超过 {} 字节", limit));
  // Wrapped base64 is accepted: line breaks inside are skipped.
  auto data = base64DecodeText(trimSpace(*input), true);
  if (!data) return data.error().wrap("标准输入不是 base64：");
  auto result = protect ? winsys::Protect(*data) : winsys::Unprotect(*data);
  if (!result) return result.error();
  return writeResult(io, base64Encode(*result) + "\n");
}

}  // namespace kh
