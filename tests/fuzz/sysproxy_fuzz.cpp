// Outside text as a bypass list, as a backup file and as a restore-at-logon
// entry: none crashes; the bypass text is stable when fed back in and
// always lets local names through; whatever backup decodes survives a
// write/read round trip; an argument quoted as set quotes it splits back
// whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cmdline.h"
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

void checkEntry(std::string_view in) {
  (void)kh::restoreEntryBackup(in, "C:\\default.json");
  if (in.find('\0') != std::string_view::npos) return;
  if (kh::splitArgs(kh::quoteArg(in)) != std::vector<std::string>{std::string(in)})
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkBypass(in);
  checkBackup(in);
  checkEntry(in);
  return 0;
}
