#include "base/log.h"

#include <chrono>
#include <string>

#include "base/output.h"
#include "base/timefmt.h"

namespace kh {

void logLine(std::string_view message) {
  std::string line = logStamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  writeStderr(line);
}

}  // namespace kh
