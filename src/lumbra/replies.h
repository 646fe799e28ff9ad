#pragma once
// Replies that arrive but report a failure inside them. Milvus puts a status
// record in its replies (or sends one as the whole reply); the gateway puts
// a result record in `response` (or sends one as the whole reply). Such a
// reply must never be shown as a success.
#include <google/protobuf/message.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace rz::lumbra {

// The text of the failure a reply reports, or nullopt when it reports none:
// - a Milvus status (the reply itself, or its `status` field) with a
//   non-zero error_code or code, or a non-empty reason: the reason, or when
//   that is empty the status in one-line text format;
// - a gateway result (the reply itself, or its `response` field when
//   present) whose success is false: its message, or when that is empty the
//   result in one-line text format.
// A gateway reply without `response` is a success.
std::optional<std::string> reply_failure(const google::protobuf::Message& reply);

// A call's result with the failure its reply may report inside it turned
// into the error, so a command handles both alike.
template <class Resp>
Result<Resp> checked(Result<Resp> reply) {
  if (!reply) return reply;
  if (auto why = reply_failure(*reply)) return Error(*why);
  return reply;
}

// `m` in the protocol-buffer text format on one line, without the trailing
// blank; empty when every field is at its zero value.
std::string one_line_text(const google::protobuf::Message& m);

}  // namespace rz::lumbra
