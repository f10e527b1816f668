// Outside text as a bypass list and as a backup file: neither crashes; the
// bypass text is stable when fed back in and always lets local names
// through; whatever backup decodes survives a write/read round trip.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unicode.h"
#include "cmd/sysproxy.h"

namespace {

void checkBypass(std::string_view in) {
  const std::string text = kh::WinBypass(kh::splitList(in));
  if (text.empty() || text.front() == ';' || text.back() == ';' ||
      text.find(";;") != std::string::npos)
    __builtin_trap();
  const auto entries = kh::splitList(text);
  bool local = false;
  for (const auto& e : entries) local = local || kh::equalFold(e, "<local>");
  if (!local) __builtin_trap();
  if (kh::WinBypass(entries) != text) __builtin_trap();
}

void checkBackup(std::string_view in) {
  auto b = kh::decodeBackup(in);
  if (!b) return;
  auto again = kh::decodeBackup(kh::encodeBackup(*b));
  if (!again || !(*again == *b)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkBypass(in);
  checkBackup(in);
  return 0;
}
