// protect / unprotect: one base64 text on standard input, sealed or unsealed
// with DPAPI for the current user, one base64 line out.
#include <fmt/format.h>

#include "base/base64.h"
#include "base/trim.h"
#include "cmd/commands.h"
#include "winsys/dpapi.h"

namespace kh {
namespace {

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

// Standard input while it holds at most limit characters that are not line
// breaks: the line feed that ends the text, and those that wrap it, never
// count. Reading stops as soon as there is more, so nothing is ever sealed
// without its tail. Line breaks are kept (the decoder skips them), but no
// more input in all than twice the limit.
Result<std::string> readText(const Source& in, size_t limit) {
  std::string all;
  size_t counted = 0;
  for (;;) {
    auto chunk = in(65536);
    if (!chunk) return chunk.error();
    if (chunk->empty()) return all;
    for (char c : *chunk)
      if (!lineBreak(c)) ++counted;
    all += *chunk;
    if (counted > limit || all.size() > 2 * limit + 2)
      return Error(fmt::format("标准输入超过 {} 字节", limit));
  }
}

}  // namespace

Status winDPAPI(std::string_view word, const Args& args, Streams& io) {
  if (Status st = takeNoArguments(std::string(word), args, io); !st) return st;
  const bool protect = word == "protect";
  const size_t limit = protect ? kDPAPIInputLimit : kUnprotectInputLimit;
  auto input = readText(io.in, limit);
  if (!input) return input.error();
  // Wrapped base64 is accepted: line breaks inside are skipped.
  auto data = base64DecodeText(trimSpace(*input), true);
  if (!data) return data.error().wrap("标准输入不是 base64：");
  auto result = protect ? winsys::Protect(*data) : winsys::Unprotect(*data);
  if (!result) return result.error();
  return writeResult(io, base64Encode(*result) + "\n");
}

}  // namespace kh
