#include "cli.h"

#include <chrono>

#include "base/timefmt.h"

namespace kh {

std::string versionLine() {
  return fmt::format("kestrune-helper {}（协议 {}）", kVersion, kProtocol);
}

int exitStatusOf(const Error& err) { return err.exitCode().value_or(1); }

void logLine(std::string_view message) {
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  writeStderr(line);
}

bool printJSON(Streams& io, json::Writer& w) {
  auto text = w.finish();
  std::string line = text ? std::move(*text) : std::string();
  line += '\n';
  return io.out(line);
}

}  // namespace kh
