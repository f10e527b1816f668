// The ctl client: one request over the service's pipe, the response printed
// indented, an error response turned into exit status 1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/stream.h"
#include "cmd/cli.h"
#include "wire/protocol.h"

namespace kh {

inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\kestrune-helper";
inline constexpr std::string_view kDefaultSocketPath = "/run/kestrune/helper.sock";
// Where the service listens unless told otherwise: the pipe on Windows, the
// socket on Linux.
std::string defaultEndpoint();
inline constexpr std::chrono::milliseconds kDialTimeout{3000};
// What ctl says when the service closes the connection without a word,
// which is how it turns away a caller it has no slot for.
inline constexpr std::string_view kNoSlotText =
    "服务没回话就断开了：多半是能同时连的都占满了，过会儿再试";

// One ctl exchange, sending and receiving together.
inline constexpr std::chrono::milliseconds kCtlDeadline{30000};

// Opens a connection to the named endpoint within the time-out.
using Dialer = std::function<Result<std::unique_ptr<Stream>>(std::string_view name,
                                                             std::chrono::milliseconds timeout)>;
// The platform's: DialPipe on Windows.
Dialer defaultDialer();

// A response as the client sees it; result is the exact JSON text sent.
struct Response {
  std::string id = "null";  // raw JSON
  bool ok = false;
  std::optional<std::string> result;
  std::optional<apiError> error;
};

Result<Response> decodeResponse(std::string_view line);
// The response again, indented by two spaces, without a final line feed.
std::string prettyResponse(const Response& r);

// Sends one request with id 1 (params: raw JSON, absent means null) and
// reads its response. No pipe of the name is "服务没在跑：%s"; a connection
// closed before any answer is kNoSlotText (wrapping the end of stream);
// other dial, transfer and framing errors come back as they are; a line
// that is no response is an error wrapping the decoder's.
Result<Response> call(std::string_view pipe, std::string_view method,
                      const std::optional<std::string>& params, std::chrono::milliseconds deadline,
                      const Dialer& dial = nullptr);

// ctl [--socket NAME] METHOD ['JSON' | @FILE]
Status cmdCtl(const Args& args, Streams& io, const Dialer& dial = nullptr,
              std::chrono::milliseconds deadline = kCtlDeadline);

}  // namespace kh
