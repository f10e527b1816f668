// The pipe's line protocol: one JSON request per line, one JSON response
// line for each, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/stream.h"
#include "wire/peer.h"

namespace kh {

inline constexpr size_t kMaxLine = 16777216;  // bytes, the line feed included

// Error codes a client can receive.
namespace code {
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kUnknownMethod = "unknown_method";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kConfigRejected = "config_rejected";
inline constexpr std::string_view kConfigInvalid = "config_invalid";
inline constexpr std::string_view kStartFailed = "start_failed";
inline constexpr std::string_view kInternal = "internal";
}  // namespace code

struct apiError {
  std::string code;
  std::string message;
  std::vector<std::string> lines;  // left out when empty

  // "code: message"
  std::string text() const { return code + ": " + message; }
  // As an ordinary error value whose record stays reachable (ErrorKind::Api).
  Error toError() const;
  void writeJSON(json::Writer& w) const;
};

apiError newErr(std::string_view code, std::string message);

// The apiError in an error's chain, if any.
const apiError* findApiError(const Error& e);

struct Request {
  std::string id = "null";  // raw JSON
  std::string method;
  std::string params;  // raw JSON, empty when missing
};

// Decodes one line. Members other than id, method and params are ignored.
Result<Request> decodeRequest(std::string_view line);

// What a handler answers: a result (raw JSON) or an error.
struct Reply {
  std::optional<std::string> result;
  std::optional<apiError> error;
  // result is a json::Writer's finished text, embedded without a second pass
  bool finished = false;

  static Reply ok(std::string resultJSON) { return {std::move(resultJSON), std::nullopt}; }
  // The writer's value, or an "internal" error when it is incomplete.
  static Reply ok(json::Writer& w);
  static Reply fail(apiError e) { return {std::nullopt, std::move(e)}; }
};

// Encodes one response; falls back to an "internal" error when the result
// cannot be encoded.
std::string encodeResponse(std::string_view id, const Reply& reply);

// The bytes that the lines being read by many readers may hold together,
// so that many long lines at once cannot take the machine's memory.
class LineBudget {
 public:
  explicit LineBudget(size_t limit) : limit_(limit) {}
  // False, taking nothing, when n more would pass the limit.
  bool take(size_t n);
  void give(size_t n);
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Buffered reading of a stream (64 KiB buffer).
class LineReader {
 public:
  // A budget, when given, must outlive the reader; the line being read and
  // the last line returned are charged to it.
  explicit LineReader(Stream& s, size_t bufSize = 65536, LineBudget* budget = nullptr)
      : s_(s), buf_(bufSize), budget_(budget) {}
  ~LineReader() { release(); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line without its trailing CR/LF run. A line longer than max (line
  // feed included), or one the budget has no room for, is an error of kind
  // LineTooLong, and nothing more is read. At end of stream a last
  // non-blank line is returned, else Eof.
  Result<std::string> readLine(size_t max = kMaxLine);

 private:
  void release();

  Stream& s_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  LineBudget* budget_;
  size_t reserved_ = 0;  // the capacity of the line, charged to budget_
};

Error lineTooLongError();

// Writes one response line; true when it was written whole.
bool writeResp(Stream& s, std::string_view id, const Reply& reply);

// Fills a record from raw params. Missing, empty or null params leave it at
// its defaults; anything undecodable is bad_request "params 不对：...".
std::optional<apiError> decodeParams(std::string_view raw,
                                     const std::function<Status(const json::Value&)>& fill);

// The method table. A method whose handler is unset is unknown.
using Handler = std::function<Reply(const Peer&, std::string_view params)>;
struct Methods {
  Handler hello, start, stop, status, logs, uninstall;
};

Reply dispatch(const Methods& m, const Peer& peer, std::string_view method,
               std::string_view params);

// The handler of "uninstall" on this system: it never succeeds.
Reply uninstallUnsupported(const Peer&, std::string_view);

// Who the caller is and whether it may use the service, decided once per
// connection. Called lazily, after the first line has been read, so the
// transport can identify the client from what it sent.
struct Access {
  Peer peer;
  bool allowed = false;
};
using Identify = std::function<Access()>;

struct LineRules {
  // Set before each line.
  std::chrono::milliseconds readTimeout;
  // Charged with the lines being read; none: unbounded but for kMaxLine.
  LineBudget* budget = nullptr;
  // A caller refused before anything was read. Its first line, whatever it
  // is, ends the connection: a request (or a blank line) is answered
  // forbidden, anything else bad_request. identify is not called.
  std::optional<Peer> refused;
};

// The per-connection loop: reads lines until the stream ends, answering
// each.
void serveLines(Stream& s, const Identify& identify, const Methods& methods,
                const LineRules& rules);
inline void serveLines(Stream& s, const Identify& identify, const Methods& methods,
                       std::chrono::milliseconds readTimeout) {
  serveLines(s, identify, methods, LineRules{readTimeout, nullptr, std::nullopt});
}

}  // namespace kh
