// Base64 from standard input (protect / unprotect): decoding never crashes,
// whatever decodes encodes back to the same text once line breaks are
// dropped (apart from unused low bits of the last group), and every encoding
// decodes to its data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool skip : {false, true}) {
    auto decoded = kh::base64Decode(in, skip);
    if (!decoded) continue;
    std::string bare;
    for (char c : in)
      if (c != '\r' && c != '\n') bare += c;
    const std::string again = kh::base64Encode(*decoded);
    if (again.size() != bare.size()) __builtin_trap();
    if (kh::base64Decode(again) != decoded) __builtin_trap();
  }
  auto round = kh::base64Decode(kh::base64Encode(in));
  if (!round || *round != in) __builtin_trap();
  return 0;
}
