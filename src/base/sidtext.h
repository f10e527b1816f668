// SID strings in their written-out form only.
#pragma once

#include <string_view>

namespace kh {

// Whether s is a SID in its "S-1-…" form: "S" (either case), "-1", the
// identifier authority and at most 15 sub-authorities, each a "-" and
// decimal digits. The system's converter also takes SDDL aliases such as
// "WD" (everyone) or "AU"; those are not SIDs here.
bool isSidText(std::string_view s);

}  // namespace kh
