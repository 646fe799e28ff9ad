#pragma once
// Per-call helpers for gRPC clients: the metadata a call carries, a fresh
// grpc::ClientContext per call (a context cannot be reused), and the
// translation of a failed grpc::Status into an rz::Error.
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace rz::rpc {

// Outgoing metadata in the order it is added; keys in lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// True when `value` can travel as a text (non-binary) metadata value:
// printable ASCII only (0x20-0x7E). gRPC rejects anything else, CR and LF
// included, with an obscure failure of the call.
bool is_legal_metadata_value(std::string_view value);

// Checks that a tree's token and organisation can travel as metadata. The
// error names the setting at fault, never its value (it may be a secret):
// "invalid token: it contains characters that cannot be sent as gRPC
// metadata (control characters, line breaks or non-ASCII)".
Status check_credential_metadata(std::string_view token, std::string_view org_id, std::string_view org_name);

// A fresh context carrying `metadata`, with a deadline `timeout` from now, or
// no deadline when `timeout` is nullopt. A negative timeout is a deadline in
// the past: the call fails at once with DEADLINE_EXCEEDED. A timeout too
// large to represent means no deadline.
std::unique_ptr<grpc::ClientContext> make_context(const Metadata& metadata,
                                                  std::optional<std::chrono::nanoseconds> timeout);

// The CamelCase name of a status code ("NotFound", "DeadlineExceeded",
// ...), or "Code(N)" for a number outside the table.
std::string code_name(int code);

// A failed status as an error. Its text is the one gRPC users know,
// "rpc error: code = NotFound desc = <message>"; its gRPC code is set; its
// cause is the bare message, which status_message() gives back. Wrap it with
// Error::wrap to add context; the code stays visible through grpc_code().
Error status_error(const grpc::Status& status);

// The status's own message when `err` itself is a status error (not one that
// wraps it); otherwise err.text().
std::string status_message(const Error& err);

}  // namespace rz::rpc
