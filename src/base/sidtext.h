// SID strings in their written-out form only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kh {

// Whether s is a SID in its "S-1-…" form: "S" (either case), "-1", the
// identifier authority (at most 48 bits) and at most 15 sub-authorities
// (each at most 32 bits), each a "-" and decimal digits. The system's
// converter also takes SDDL aliases such as "WD" (everyone) or "AU"; those
// are not SIDs here.
bool isSidText(std::string_view s);

// The one spelling of a SID: "S-1-", the authority and the sub-authorities
// in decimal without leading zeros, which is how the system writes back
// every SID whose authority fits 32 bits (larger ones it writes in hex,
// which isSidText does not take). Nothing when s is not a SID by isSidText.
std::optional<std::string> canonicalSid(std::string_view s);

// Whether a and b name the same SID; texts that are no SIDs compare equal
// only ignoring ASCII case.
bool sameSid(std::string_view a, std::string_view b);

}  // namespace kh
