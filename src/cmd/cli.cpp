#include "cmd/cli.h"

namespace kh {

int exitStatusOf(const Error& err) { return err.exitCode().value_or(1); }

bool printJSON(Streams& io, json::Writer& w) {
  auto text = w.finish();
  std::string line = text ? std::move(*text) : std::string();
  line += '\n';
  return io.out(line);
}

}  // namespace kh
