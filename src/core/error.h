#pragma once
// Error values. A failure travels up as an rz::Error: a text (what Go's
// Error() would print, wrapping included), an optional cause, and marks the
// shell reads: an exit status (ExitCodeError), a gRPC status code, and
// "already reported" (the tree printed it in its own words, so the command
// library prints neither its error line nor the usage text).
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rz {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Wraps `cause` as Go's fmt.Errorf(prefix + "%w") would: the text is the
  // prefix followed by the cause's text.
  static Error wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.text());
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // An ExitCodeError: the process status `code`, the text of `cause`.
  static Error exit_code(int code, Error cause) {
    Error e(cause.text());
    e.exit_code_ = code;
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  std::optional<int> own_exit_code() const { return exit_code_; }
  std::optional<int> own_grpc_code() const { return grpc_code_; }
  bool own_reported() const { return reported_; }

  Error& set_exit_code(int code) {
    exit_code_ = code;
    return *this;
  }
  Error& set_grpc_code(int code) {
    grpc_code_ = code;
    return *this;
  }
  Error& mark_reported() {
    reported_ = true;
    return *this;
  }
  Error&& reported() && {
    reported_ = true;
    return std::move(*this);
  }

  // The Code of the first ExitCodeError in the chain, else 1.
  int exit_status() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->exit_code_) return *e->exit_code_;
    }
    return 1;
  }

  // The first gRPC status code in the chain, if any.
  std::optional<int> grpc_code() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->grpc_code_) return e->grpc_code_;
    }
    return std::nullopt;
  }

  // True when some error of the chain was already reported to the user.
  bool is_reported() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->reported_) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> exit_code_;
  std::optional<int> grpc_code_;
  bool reported_ = false;
};

// The result of an operation that yields nothing: empty on success.
using Status = std::optional<Error>;

// The result of an operation that yields a T, or the error that stopped it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return *error_; }
  Status status() const { return error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace rz
