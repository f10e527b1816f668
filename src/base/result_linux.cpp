#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace kh {
namespace {

// The GNU strerror_r returns the text, which need not be in buf; the XSI one
// fills buf and returns a status.
template <class R>
const char* strerrorText(R r, const char* buf) {
  if constexpr (std::is_integral_v<R>) {
    return buf;
  } else {
    return r;
  }
}

}  // namespace

// Here the system category's values are errno values too.
Error Error::fromErrorCode(const std::error_code& ec, std::string message) {
  return posix(ec.value(), std::move(message));
}

std::string errnoText(int code) {
  char buf[256] = "";
  return strerrorText(strerror_r(code, buf, sizeof buf), buf);
}

}  // namespace kh
