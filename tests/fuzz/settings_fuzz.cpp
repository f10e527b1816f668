// helper.json content from anywhere: decoding never crashes, and whatever
// decodes survives a save/load round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = kh::decodeSettings(in);
  if (!s) return 0;
  auto again = kh::decodeSettings(s->encode());
  if (!again) __builtin_trap();
  if (again->allowSIDs != s->allowSIDs || again->allowUIDs != s->allowUIDs ||
      again->allowGroups != s->allowGroups || again->version != s->version ||
      again->installedAt != s->installedAt)
    __builtin_trap();
  return 0;
}
