#pragma once
// Walks over protobuf descriptors for schema tests of any protocol: finding
// messages, visiting every message of a file in declaration order, JSON
// names and HTTP routes of methods. Header-only: include it where the
// schema's generated code is linked.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto-core/http.pb.h"

namespace rz::test {

// The top-level message `name` of `file`; a test failure (and null) when
// there is none.
inline const google::protobuf::Descriptor* FindMessage(const google::protobuf::FileDescriptor* file,
                                                       const std::string& name) {
  const google::protobuf::Descriptor* d = file->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Every message of `file`, nested ones right after their parent, in
// declaration order.
inline std::vector<const google::protobuf::Descriptor*> MessagesOf(
    const google::protobuf::FileDescriptor* file) {
  std::vector<const google::protobuf::Descriptor*> out;
  std::function<void(const google::protobuf::Descriptor*)> walk = [&](const google::protobuf::Descriptor* d) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
  return out;
}

inline void ForEachMessage(const google::protobuf::FileDescriptor* file,
                           const std::function<void(const google::protobuf::Descriptor*)>& fn) {
  for (const auto* d : MessagesOf(file)) fn(d);
}

// "organization_name" -> "organizationName", protobuf's default JSON name.
inline std::string LowerCamel(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

// The verb in lower case ("get", "post", "patch", "delete", "put"; "?" for
// none or a custom one) and the path of an HTTP rule.
inline std::pair<std::string, std::string> HttpRoute(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return {"get", rule.get()};
    case google::api::HttpRule::kPost:
      return {"post", rule.post()};
    case google::api::HttpRule::kPatch:
      return {"patch", rule.patch()};
    case google::api::HttpRule::kDelete:
      return {"delete", rule.delete_()};
    case google::api::HttpRule::kPut:
      return {"put", rule.put()};
    default:
      return {"?", ""};
  }
}

}  // namespace rz::test
