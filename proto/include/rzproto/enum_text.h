#pragma once
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace rzproto {

// The declared name of enumeration value `number`, or its decimal digits when
// the enumeration declares no such value (open enums keep unknown numbers,
// and the generated *_Name() functions return an empty text for them).
// A null `desc` gives the digits.
std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number);

// The same for a value of a generated enumeration type, e.g.
// EnumText(build.status()) gives "BUILD_STATUS_FAILED", or "9" for 9.
template <typename E, typename = std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace rzproto
