/*
 * Implements per-call gRPC helpers: a check of metadata values, a check of credentials that names
 * the failing setting, a fresh context with an optional, bounded deadline, and the translation of
 * a failed status into an error that carries its code name.
 */
#include "rpc/call_context.h"

namespace rz::rpc {

bool is_legal_metadata_value(std::string_view value) {
  // Bytes are read as unsigned char, so non-ASCII bytes compare above 0x7e instead of as negative
  // values; a tab (0x09) fails.
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

Status check_credential_metadata(std::string_view token, std::string_view org_id, std::string_view org_name) {
  const std::pair<std::string_view, const char*> settings[] = {
      {token, "token"}, {org_id, "organization ID"}, {org_name, "organization name"}};
  // The first failing setting is reported, checked in the order token, organization ID,
  // organization name.
  for (const auto& [value, what] : settings) {
    if (!is_legal_metadata_value(value)) {
      return Error(std::string("invalid ") + what +
                   ": it contains characters that cannot be sent as gRPC metadata "
                   "(control characters, line breaks or non-ASCII)");
    }
  }
  return {};
}

std::unique_ptr<grpc::ClientContext> make_context(const Metadata& metadata,
                                                  std::optional<std::chrono::nanoseconds> timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  for (const auto& [key, value] : metadata) ctx->AddMetadata(key, value);
  if (timeout) {
    using std::chrono::system_clock;
    // Beyond a century the deadline could overflow the clock; treat it as none.
    constexpr auto kLimit = std::chrono::hours(24 * 365 * 100);
    // Example: a 200-year timeout sets no deadline; a negative one passes through and gives a
    // deadline already past.
    if (*timeout < kLimit) {
      ctx->set_deadline(system_clock::now() + std::chrono::duration_cast<system_clock::duration>(*timeout));
    }
  }
  return ctx;
}

std::string code_name(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  // kNames has 17 entries, so 5 gives "NotFound" and 17 gives "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error status_error(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  // The bare message is kept as the cause so that status_message() can return it without the
  // prefix.
  Error e = Error::wrap("rpc error: code = " + code_name(code) + " desc = ", Error(status.error_message()));
  e.set_grpc_code(code);
  return e;
}

std::string status_message(const Error& err) {
  // own_grpc_code() tells a status error made here apart from one that wraps it, whose text is
  // returned whole.
  if (err.own_grpc_code() && err.cause() != nullptr) return err.cause()->text();
  return err.text();
}

}  // namespace rz::rpc
