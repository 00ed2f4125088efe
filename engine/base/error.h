#pragma once
// Errors are values. An Error carries its whole message and, when it wraps another error, that
// error as its cause, so callers can both print the chain and inspect what lies beneath. A few
// errors also carry a kind, for the callers that must tell them apart from a failure: a wait cut
// short by a shutdown request is not a fault of the step that waited. An error whose step knows
// why the connection cannot be made carries that cause (base/cause.h), so that the state the
// engine publishes names it and no reader has to guess it from the message. Wrapping keeps both.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cause.h"

class Error {
 public:
  enum class Kind {
    None,
    Cancelled,  // a shutdown was requested while the step waited
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(cause)),
        kind_(cause.kind_),
        why_(cause.why_) {}

  static Error cancelled(std::string message) { return withKind(std::move(message), Kind::Cancelled); }
  Kind kind() const { return kind_; }
  bool isCancelled() const { return kind_ == Kind::Cancelled; }

  // Why the connection cannot be made, where the failing step knows it.
  static Error because(conn::Cause why, std::string message) {
    Error e(std::move(message));
    e.why_ = why;
    return e;
  }
  // This error with `why` as its cause, in place of what it carried.
  Error withCause(conn::Cause why) const {
    Error e = *this;
    e.why_ = why;
    return e;
  }
  // This error with `why` as its cause, unless a step closer to the failure named one already.
  Error orCause(conn::Cause why) const { return why_ ? *this : withCause(why); }
  std::optional<conn::Cause> why() const { return why_; }

  // An error made from a failed system call remembers its errno value.
  friend Error pathError(std::string_view op, std::string_view path, int err);
  static Error fromErrno(std::string message, int err) {
    Error e(std::move(message));
    e.errno_ = err;
    return e;
  }
  int sysErrno() const { return errno_; }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr for an error that wraps nothing.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (this error when it wraps nothing).
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  static Error withKind(std::string message, Kind kind) {
    Error e(std::move(message));
    e.kind_ = kind;
    return e;
  }

  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  Kind kind_ = Kind::None;
  std::optional<conn::Cause> why_;
};

// "outer: inner", keeping inner as the cause.
Error wrap(std::string_view outer, const Error& inner);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Go-like text for an errno value: "permission denied", "no such file or directory".
std::string errnoText(int err);
// "op path: errno text", the shape of a failed file-system call.
Error pathError(std::string_view op, std::string_view path, int err);
