#pragma once
#include <string>

#include <google/protobuf/descriptor.h>

namespace rzproto {

// The declared name of enumeration value `number`, or its decimal digits when
// the enumeration declares no such value (open enums keep unknown numbers).
std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number);

}  // namespace rzproto
