/*
 * Decides whether a decoded reply reports a failure, and with what text. reply_failure first
 * checks whether the reply itself is a common Status or a MsgResp. Otherwise it looks up a set
 * "status" or "response" field by reflection. The text it returns is the reason or message when
 * that is present; when it is empty, the text is the single-line text form of the whole status. It
 * returns nullopt when no failure is found.
 */
#include "lumbra/replies.h"

#include <google/protobuf/text_format.h>

#include "milvus/common.pb.h"
#include "proto-core/common.pb.h"

namespace rz::lumbra {
namespace {

namespace pbuf = google::protobuf;

// Success only if error_code, code and reason are all zero or empty. For example, an errorCode of
// NotReadyServe with no reason gives "error_code: NotReadyServe".
std::optional<std::string> status_failure(const milvus::proto::common::Status& s) {
  if (s.error_code() == 0 && s.code() == 0 && s.reason().empty()) return std::nullopt;
  return s.reason().empty() ? one_line_text(s) : s.reason();
}

std::optional<std::string> result_failure(const tavri::common::MsgResp& r) {
  if (r.success()) return std::nullopt;
  return r.message().empty() ? one_line_text(r) : r.message();
}

// The field `name` of `reply` when it holds a set message of type T.
template <class T>
const T* held(const pbuf::Message& reply, const char* name) {
  const pbuf::FieldDescriptor* f = reply.GetDescriptor()->FindFieldByName(name);
  // A missing field, a repeated field, or a field of some other message type yields nullptr.
  if (f == nullptr || f->is_repeated() || f->message_type() != T::descriptor()) return nullptr;
  // An unset status field counts as no failure, so an empty reply such as "{}" succeeds.
  if (!reply.GetReflection()->HasField(reply, f)) return nullptr;
  return static_cast<const T*>(&reply.GetReflection()->GetMessage(reply, f));
}

}  // namespace

std::string one_line_text(const pbuf::Message& m) {
  pbuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::string> reply_failure(const pbuf::Message& reply) {
  using Status = milvus::proto::common::Status;
  using MsgResp = tavri::common::MsgResp;
  // The reply's own type is checked before its fields, so a bare Status reply is judged directly.
  if (reply.GetDescriptor() == Status::descriptor()) return status_failure(static_cast<const Status&>(reply));
  if (reply.GetDescriptor() == MsgResp::descriptor())
    return result_failure(static_cast<const MsgResp&>(reply));
  if (const Status* s = held<Status>(reply, "status")) return status_failure(*s);
  if (const MsgResp* r = held<MsgResp>(reply, "response")) return result_failure(*r);
  return std::nullopt;
}

}  // namespace rz::lumbra
