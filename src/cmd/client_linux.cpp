#include "cmd/client.h"

namespace kh {

// The service exists only on Windows; natively ctl has nowhere to go.
Dialer defaultDialer() {
  return [](std::string_view name, std::chrono::milliseconds) -> Result<std::unique_ptr<Stream>> {
    return Error("open " + std::string(name) + ": 这个系统上没有 helper 的管道");
  };
}

}  // namespace kh
