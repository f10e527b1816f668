#include <system_error>
#include <utility>

#include "base/result.h"

namespace kh {

// The system category's values are Windows codes; the generic category's
// stay errno values.
Error Error::fromErrorCode(const std::error_code& ec, std::string message) {
  if (ec.category() == std::system_category())
    return system(static_cast<uint32_t>(ec.value()), std::move(message));
  return posix(ec.value(), std::move(message));
}

}  // namespace kh
