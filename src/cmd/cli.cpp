#include "cmd/cli.h"

#include "base/options.h"

namespace kh {

int exitStatusOf(const Error& err) { return err.exitCode().value_or(1); }

bool printJSON(Streams& io, json::Writer& w) {
  auto text = w.finish();
  std::string line = text ? std::move(*text) : std::string();
  line += '\n';
  return io.out(line);
}

namespace {

Error outputLost() { return Error("结果没写出去：标准输出关了或写不进去"); }

}  // namespace

Status writeResult(Streams& io, std::string_view text) {
  if (!io.out(text)) return outputLost();
  return {};
}

Status printResult(Streams& io, json::Writer& w) {
  if (!printJSON(io, w)) return outputLost();
  return {};
}

Status takeNoArguments(const std::string& command, const Args& args, Streams& io) {
  return OptionSet(command, io.err).parseAll(args);
}

}  // namespace kh
