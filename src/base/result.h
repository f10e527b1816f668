// Errors as values. An Error is an immutable chain: each link has a message,
// an optional kind with a code or payload, and the error it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kh {

enum class ErrorKind {
  Generic,
  ExitCode,     // code: the process exit status the error asks for
  Rejection,    // payload: policy rejection record
  Cancelled,    // the user declined (UAC prompt)
  System,       // code: a Windows error code
  Errno,        // code: a C library errno value (the generic category)
  Api,          // payload: protocol error record
  Eof,          // end of stream
  Closed,       // the stream was closed locally
  Timeout,      // a deadline passed
  ShortWrite,   // fewer bytes written than asked
  LineTooLong,  // a protocol line over its limit
  NotFound,     // a file or other named thing does not exist
  NotRegular,   // a link, directory or many-named file where a plain file must be
  Exists,       // a name that must be new is taken (by anything, a link included)
};

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string message) : p_(std::make_shared<Node>()) {
    p_->message = std::move(message);
  }

  static Error kind(ErrorKind k, std::string message, int64_t code = 0) {
    Error e(std::move(message));
    e.p_->kind = k;
    e.p_->code = code;
    return e;
  }
  template <class T>
  static Error withPayload(ErrorKind k, std::string message, T payload) {
    Error e = kind(k, std::move(message));
    e.p_->payload = std::make_shared<const T>(std::move(payload));
    return e;
  }
  // The Windows error code as an error whose message is the given text.
  static Error system(uint32_t code, std::string message) {
    return kind(ErrorKind::System, std::move(message), static_cast<int64_t>(code));
  }

  // The errno value as an error whose message is the given text.
  static Error posix(int code, std::string message) {
    return kind(ErrorKind::Errno, std::move(message), code);
  }
  // A std::error_code by its category: the generic category's values and,
  // off Windows, the system category's are errno values; on Windows the
  // system category's are Windows codes (one definition per platform).
  static Error fromErrorCode(const std::error_code& ec, std::string message);

  // A new error whose message is lead + this message and whose cause is this.
  Error wrap(std::string_view lead) const {
    Error e(std::string(lead) + p_->message);
    e.p_->cause = p_;
    return e;
  }
  // The same, with a message of the caller's making (cause kept).
  Error wrapAs(std::string message) const {
    Error e(std::move(message));
    e.p_->cause = p_;
    return e;
  }

  const std::string& message() const { return p_->message; }
  ErrorKind ownKind() const { return p_->kind; }
  int64_t ownCode() const { return p_->code; }
  std::optional<Error> cause() const {
    if (!p_->cause) return std::nullopt;
    return Error(p_->cause);
  }

  // The first link of the chain with kind k, this error included.
  std::optional<Error> find(ErrorKind k) const {
    for (auto n = p_; n; n = n->cause)
      if (n->kind == k) return Error(n);
    return std::nullopt;
  }
  bool is(ErrorKind k) const { return find(k).has_value(); }

  template <class T>
  const T* payload(ErrorKind k) const {
    for (auto n = p_; n; n = n->cause)
      if (n->kind == k && n->payload) return static_cast<const T*>(n->payload.get());
    return nullptr;
  }
  std::optional<int> exitCode() const {
    if (auto e = find(ErrorKind::ExitCode)) return static_cast<int>(e->ownCode());
    return std::nullopt;
  }
  // The Windows code of the first System link; errno values never.
  std::optional<uint32_t> systemCode() const {
    if (auto e = find(ErrorKind::System)) return static_cast<uint32_t>(e->ownCode());
    return std::nullopt;
  }
  std::optional<int> errnoCode() const {
    if (auto e = find(ErrorKind::Errno)) return static_cast<int>(e->ownCode());
    return std::nullopt;
  }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::Generic;
    int64_t code = 0;
    std::shared_ptr<const void> payload;
    std::shared_ptr<Node> cause;
  };
  explicit Error(std::shared_ptr<Node> p) : p_(std::move(p)) {}
  std::shared_ptr<Node> p_;
};

// An error that carries a process exit status: "helper 回了错误（N）".
Error ctlExit(int code);

// The C library's text for an errno value, as strerror gives it but safe to
// call from any thread (native builds).
std::string errnoText(int code);

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() { return e_; }
  const E& error() const { return e_; }

 private:
  E e_;
};

// The subset of std::expected<T, Error> this program uses.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(Unexpected<Error> e) : v_(std::in_place_index<1>, std::move(e.error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  Result(Unexpected<Error> e) : e_(std::move(e.error())) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }
  void value() const {}

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace kh
