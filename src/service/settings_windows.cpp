#include "service/settings.h"

namespace kh {

// Windows has no Unix groups: its callers carry a SID, which alone decides.
std::optional<int64_t> systemGroupId(const std::string&) { return std::nullopt; }

}  // namespace kh
