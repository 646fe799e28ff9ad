#pragma once
// Error values. A failure travels up as an rz::Error: a text (what the user
// reads, the wrapping prefixes included), an optional cause, and marks the
// shell reads: an exit status (ExitCodeError), a gRPC status code, and
// "already reported" (the tree printed it in its own words, so the command
// library prints neither its error line nor the usage text); and "timed
// out", which callers that decide by the kind of a failure read.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace rz {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Wraps `cause`: the text is the prefix followed by the cause's text, and
  // the cause stays reachable.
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
  // A time limit ran out (a total time, a deadline, a low-speed rule),
  // rather than the peer or the request failing.
  Error&& timed_out() && {
    timed_out_ = true;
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

  // True when some error of the chain is a time limit that ran out.
  bool is_timed_out() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->timed_out_) return true;
    }
    return false;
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
  bool timed_out_ = false;
};

// Thrown by Result::value() and Status::operator* when the value asked for
// is not there: a broken invariant, caught at the tree boundary.
struct BadResultAccess : std::logic_error {
  using std::logic_error::logic_error;
};

// The result of an operation that yields nothing: empty on success, else
// the error. Reads like the optional it wraps (`if (Status st = f())
// return st;`, `st->text()`); it must not be dropped silently.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}                                         // NOLINT(implicit)
  Status(Error error) : error_(std::move(error)) {}                 // NOLINT(implicit)
  Status(std::optional<Error> error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool has_value() const { return error_.has_value(); }
  explicit operator bool() const { return has_value(); }

  // The error; throws BadResultAccess on success.
  const Error& value() const& { return checked(); }
  Error& value() & { return checked(); }
  const Error& operator*() const& { return checked(); }
  Error& operator*() & { return checked(); }
  Error&& operator*() && { return std::move(checked()); }
  const Error* operator->() const { return &checked(); }
  Error* operator->() { return &checked(); }

  // Success compares equal to std::nullopt.
  friend bool operator==(const Status& s, std::nullopt_t) { return !s.has_value(); }

  // Explicitly ignores the outcome (a best-effort step).
  void ignore() const {}

 private:
  Error& checked() {
    if (!error_) throw BadResultAccess("Status holds no error");
    return *error_;
  }
  const Error& checked() const {
    if (!error_) throw BadResultAccess("Status holds no error");
    return *error_;
  }

  std::optional<Error> error_;
};

// The result of an operation that yields a T, or the error that stopped it.
// value() (and *, ->) on an error, or error() on a value, throws
// BadResultAccess.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  const Error& error() const {
    if (!error_) throw BadResultAccess("Result holds a value, not an error");
    return *error_;
  }
  Status status() const { return error_; }

 private:
  T& checked() {
    if (!value_) throw BadResultAccess("Result holds an error: " + error_->text());
    return *value_;
  }
  const T& checked() const {
    if (!value_) throw BadResultAccess("Result holds an error: " + error_->text());
    return *value_;
  }

  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace rz
