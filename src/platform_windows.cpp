// The Windows table of platform commands.
#include <functional>
#include <string_view>

#include "main.h"

namespace kh {
namespace {

using Handler = std::function<Status(std::string_view word, const Args&, Streams&)>;

struct Entry {
  std::string_view word;
  Handler handler;
};

// Only commands that exist are listed; other words fall through to usage.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {};
  return entries;
}

}  // namespace

PlatformOutcome platformCommand(std::string_view word, const Args& args, Streams& io) {
  for (const Entry& e : table())
    if (e.word == word) return {true, e.handler(word, args, io)};
  return {};
}

}  // namespace kh
