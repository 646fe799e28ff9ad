#pragma once
// What the record JSON writer (record_json_write.cpp) and reader
// (record_json_read.cpp) share: the depth limit, the JSON-shaped well-known
// types, field-name casing and float text. Inside rpc only.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rz::rpc::record_json_parts {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using nlohmann::json;

// Deeper documents are refused rather than risking the stack (the limit
// protobuf's own parsers use).
constexpr int kMaxDepth = 100;

// Field numbers of the JSON-shaped well-known types.
constexpr int kStructFields = 1;
constexpr int kValueNull = 1, kValueNumber = 2, kValueString = 3, kValueBool = 4, kValueStruct = 5,
              kValueList = 6;
constexpr int kListValues = 1;

enum class Wkt { kNone, kStruct, kValue, kListValue };

inline Wkt wkt_of(const pb::Descriptor* d) {
  if (d->file()->name() != "google/protobuf/struct.proto") return Wkt::kNone;
  if (d->name() == "Struct") return Wkt::kStruct;
  if (d->name() == "Value") return Wkt::kValue;
  if (d->name() == "ListValue") return Wkt::kListValue;
  return Wkt::kNone;
}

// "credential_data" -> "CredentialData", "oauth2" -> "Oauth2".
inline std::string camel(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// The shortest text that reads back to `v` at `bits` precision, in exponent
// form below 1e-6 and from 1e21, with at least one exponent digit dropped
// from "e-07" style (1e-7, 1e+21). `v` must be finite.
inline void append_float(std::string& out, double v, int bits) {
  bool exponent = false;
  if (double a = std::fabs(v); a != 0) {
    if (bits == 64) {
      exponent = a < 1e-6 || a >= 1e21;
    } else {
      float f = static_cast<float>(a);
      exponent = f < 1e-6f || f >= 1e21f;
    }
  }
  char buf[64];
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                              : std::to_chars(buf, buf + sizeof buf, v, format);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

}  // namespace rz::rpc::record_json_parts
