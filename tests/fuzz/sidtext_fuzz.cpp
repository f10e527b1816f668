// SID strings from the command line and helper.json: whatever is taken as
// a SID holds nothing that could end or extend an SDDL access entry, and
// has one canonical spelling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/sidtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!kh::isSidText(in)) return 0;
  // Leading zeros are taken ("S-01-5-18"), so only the canonical text is
  // sure to begin "S-1-".
  if (in.size() < 5 || (in[0] != 'S' && in[0] != 's') || in[1] != '-') __builtin_trap();
  for (char c : in.substr(1))
    if (c != '-' && (c < '0' || c > '9')) __builtin_trap();
  // One spelling per SID: the canonical text is its own canonical text and
  // names the same SID.
  const auto canon = kh::canonicalSid(in);
  if (!canon || canon->substr(0, 4) != "S-1-" || kh::canonicalSid(*canon) != canon ||
      !kh::sameSid(in, *canon))
    __builtin_trap();
  return 0;
}
