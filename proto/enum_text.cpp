/*
 * Turns an enumeration number into its declared name, or into its decimal digits when no value
 * matches.
 */
#include "rzproto/enum_text.h"

namespace rzproto {

std::string EnumText(const google::protobuf::EnumDescriptor* desc, int number) {
  if (desc != nullptr) {
    if (const auto* v = desc->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

}  // namespace rzproto
