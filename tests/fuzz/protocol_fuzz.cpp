// Any bytes from a client: every answer is one valid JSON line and the loop
// ends cleanly.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "mem_stream.h"
#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first byte picks how the bytes are cut into reads.
  size_t piece = size ? (static_cast<uint8_t>(in[0]) % 17) + 1 : 1;
  std::deque<std::string> chunks;
  for (size_t i = 0; i < in.size(); i += piece) chunks.push_back(in.substr(i, piece));
  khtest::MemStream s(std::move(chunks));
  kh::Methods m;
  m.status = [](const kh::Peer&, std::string_view params) {
    return kh::Reply::ok(params.empty() ? "{}" : std::string(params));
  };
  m.uninstall = kh::uninstallUnsupported;
  kh::serveLines(
      s,
      [] {
        return kh::Access{kh::Peer{0, 1, ""}, true};
      },
      m, std::chrono::seconds(1));
  size_t start = 0;
  for (size_t lf; (lf = s.out.find('\n', start)) != std::string::npos; start = lf + 1) {
    if (!kh::json::validate(std::string_view(s.out).substr(start, lf - start))) __builtin_trap();
  }
  if (start != s.out.size()) __builtin_trap();
  return 0;
}
