// Arguments are the input split on NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(cur));

  size_t printed = 0;
  kh::OptionSet set("fuzz", [&](std::string_view s) { printed += s.size(); });
  set.addString("mode", "global", "proxy `mode`")
      .addBool("v", false, "verbose")
      .addInt("port", 80, "port number")
      .addList("bypass", {"localhost"}, "host to bypass");
  auto rest = set.parse(args);
  if (rest) {
    // Whatever is left is a suffix of the input.
    if (rest->size() > args.size()) __builtin_trap();
    for (size_t i = 0; i < rest->size(); ++i)
      if ((*rest)[i] != args[args.size() - rest->size() + i]) __builtin_trap();
    (void)set.getString("mode");
    (void)set.getInt("port");
    (void)set.getList("bypass");
  } else if (printed == 0 || rest.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
