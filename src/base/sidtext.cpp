#include "base/sidtext.h"

namespace kh {

bool isSidText(std::string_view s) {
  if (s.size() < 2 || (s[0] != 'S' && s[0] != 's') || s[1] != '-') return false;
  s.remove_prefix(2);
  int groups = 0;
  for (;;) {
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    // 20 digits hold any 48-bit authority and any 32-bit sub-authority.
    if (digits == 0 || digits > 20) return false;
    if (groups == 0 && s.substr(0, digits) != "1") return false;
    ++groups;
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != '-') return false;
    s.remove_prefix(1);
  }
  // Revision, authority, then 0 to 15 sub-authorities.
  return groups >= 2 && groups <= 17;
}

}  // namespace kh
