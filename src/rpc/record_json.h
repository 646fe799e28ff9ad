#pragma once
// Two JSON renderings of protocol messages that protobuf's own printer does
// not produce, and the reader of one of them. All work on any message
// through reflection.
//
// Full JSON form: the protocol-buffer JSON mapping (lowerCamelCase keys,
// enumerations by name, 64-bit integers as strings, bytes as padded base64,
// non-finite floats as "NaN", "Infinity", "-Infinity") with every field
// written: fields without presence at their zero value, lists as [], maps
// as {}, absent message fields as null. Absent optional fields and the
// members a oneof does not hold are left out. Fields in declaration order,
// map keys sorted.
//
// Record JSON: the message's own member names. Keys are the snake_case
// field names in declaration order; empty ordinary fields are left out,
// present optional fields are written even at zero; enumerations and all
// integers are plain numbers (64-bit ones exact); floats in their shortest
// form that reads back (exponent form below 1e-6 and from 1e21: 1e-7,
// 1e+21); bytes as padded base64; maps with sorted keys. A oneof is one key,
// always written, at the place of its first member: the group name in
// CamelCase ("credential_data" -> "CredentialData") holding null or an
// object with one key, the held member's name in CamelCase ("s3_key" ->
// "S3Key") whose value is never left out.
//
// In both, google.protobuf.Struct, Value and ListValue (also as map values)
// are written in their JSON mapping form; other message types are written
// field by field. Strings are escaped as rz::json::append_quoted does
// (< > & U+2028 U+2029 escaped; invalid UTF-8 becomes U+FFFD), so no input
// makes a writer emit invalid JSON. Indented output uses two spaces per
// level and ": " between key and value; empty objects and arrays are {} and
// []. Thread-safe; the writers hold the output and the reader the parsed
// document in memory.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace rz::rpc {

// The full JSON form, indented, followed by one newline. Fails, as the
// mapping does, on a google.protobuf.Value that holds no kind or a
// non-finite number.
Result<std::string> full_json(const google::protobuf::Message& message);

// Record JSON, indented, without a trailing newline. Fails as a whole on a
// non-finite float or double anywhere, or a google.protobuf.Value that holds
// no kind.
Result<std::string> record_json(const google::protobuf::Message& message);

// One object of named members in the given order, each a message in record
// JSON (a null pointer is written as null), indented, without a trailing
// newline. Fails as record_json does.
using NamedMessages = std::vector<std::pair<std::string, const google::protobuf::Message*>>;
Result<std::string> record_json(const NamedMessages& members);

// Record JSON on one line, without spaces.
Result<std::string> record_json_compact(const google::protobuf::Message& message);

// Reads record JSON back into `message`. A key sets the field whose
// snake_case name equals it, letter case ignored; keys that match no field
// are ignored, and so are oneof member names. Enumerations and integers are
// read from JSON numbers only (an integer field takes no fraction and no
// value outside its range), bytes from padded standard base64, Struct,
// Value and ListValue through the JSON mapping. A oneof group key takes
// only null. JSON null leaves a plain field as it is and clears a message,
// optional, list or map field; a top-level null changes nothing. Anything
// but an object or null at the top level fails. On failure `message` is
// left cleared. A google.protobuf.Struct read as the whole message takes
// any object through the mapping.
Status read_record_json(std::string_view text, google::protobuf::Message* message);

// Reads a JSON array of record JSON objects into the repeated message field
// `field` of `owner`, replacing its contents; null leaves the list empty.
// On failure the list is left empty.
Status read_record_json_list(std::string_view text, google::protobuf::Message* owner,
                             const google::protobuf::FieldDescriptor* field);

}  // namespace rz::rpc
