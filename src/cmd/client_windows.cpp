#include "cmd/client.h"
#include "winsys/pipe.h"

namespace kh {

std::string defaultEndpoint() { return std::string(kDefaultPipeName); }

Dialer defaultDialer() {
  return [](std::string_view name,
            std::chrono::milliseconds timeout) -> Result<std::unique_ptr<Stream>> {
    auto conn = winsys::DialPipe(name, timeout);
    if (!conn) return conn.error();
    return std::unique_ptr<Stream>(std::move(*conn));
  };
}

}  // namespace kh
