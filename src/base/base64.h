// Standard base64 (RFC 4648, "+/" alphabet, "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kh {

std::string base64Encode(std::string_view data);

// Strict decoding: every character outside the alphabet fails, the padding
// must complete the last group of four, nothing may follow it. With
// skipLineBreaks, CR and LF are ignored wherever they appear (text that was
// wrapped into lines). Unused low bits of the last group are not examined.
std::optional<std::string> base64Decode(std::string_view text, bool skipLineBreaks = false);
// The same, with the reason when it fails: the first byte that is wrong
// (counted from 1), or how much the last group lacks.
Result<std::string> base64DecodeText(std::string_view text, bool skipLineBreaks = false);

}  // namespace kh
