// Errors as values.
//
// Every fallible operation returns a base::Result<T> (or base::Status for operations without a
// value). An Error carries a canonical code, the message text exactly as users or peers see it,
// and, for failures of a system call, the errno value. Messages compose by prefixing:
// Wrap("save config", err) gives "save config: <err>".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::base {

enum class Code {
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kFailedPrecondition,
  kResourceExhausted,
  kDeadlineExceeded,
  kCancelled,
  kUnavailable,
  kInternal,
};

class [[nodiscard]] Error {
 public:
  Error(Code code, std::string message, int sys_errno = 0)
      : code_(code), message_(std::move(message)), errno_(sys_errno) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The errno of the failed system call, 0 when the error did not come from one.
  int sys_errno() const { return errno_; }

 private:
  Code code_;
  std::string message_;
  int errno_;
};

// Shorthands for the common codes.
inline Error InvalidArgument(std::string m) { return {Code::kInvalidArgument, std::move(m)}; }
inline Error NotFound(std::string m) { return {Code::kNotFound, std::move(m)}; }
inline Error FailedPrecondition(std::string m) { return {Code::kFailedPrecondition, std::move(m)}; }
inline Error PermissionDenied(std::string m) { return {Code::kPermissionDenied, std::move(m)}; }
inline Error Internal(std::string m) { return {Code::kInternal, std::move(m)}; }
inline Error Cancelled(std::string m) { return {Code::kCancelled, std::move(m)}; }

// An error for a failed system call: "<what>: <strerror(err)>", the code derived from err.
Error ErrnoError(int err, std::string_view what);
// The platform's text for err (strerror), without a prefix.
std::string ErrnoText(int err);

// Prefixes err's message with "<context>: ", keeping its code and errno.
Error Wrap(std::string_view context, const Error& err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace corvane::base
