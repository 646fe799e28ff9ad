/*
 * Converts protobuf messages to JSON text and back by reflection, in two forms: the full mapping
 * form (json_name keys, 64-bit integers as strings, enums by name, NaN and infinities as quoted
 * names) and record JSON (proto field names, empty and zero fields left out, each oneof under one
 * camel-cased group key, exact numbers, enums as numbers). Writer walks a message field by field
 * and appends to an Out, which tracks commas and indentation for each open bracket. The first
 * failure stores its text in error_, and every caller returns false up to render(). Reader takes a
 * document parsed by nlohmann::json, matches object keys to field names without regard to case,
 * skips unknown keys and counts nesting against kMaxDepth. google.protobuf.Struct, Value and
 * ListValue take their JSON mapping form in both directions; the read functions at the end clear
 * what they filled when reading fails.
 */
#include "rpc/record_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/json_render.h"

namespace rz::rpc {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;
using nlohmann::json;

// Deeper documents are refused rather than risking the stack (the limit
// protobuf's own parsers use).
constexpr int kMaxDepth = 100;

// Field numbers of the JSON-shaped well-known types.
constexpr int kStructFields = 1;
// Numbers of the members of google.protobuf.Value's `kind` oneof, in the order null, number,
// string, bool, struct, list; value() switches on them both when writing and when reading.
constexpr int kValueNull = 1, kValueNumber = 2, kValueString = 3, kValueBool = 4, kValueStruct = 5,
              kValueList = 6;
// The repeated `values` field of google.protobuf.ListValue.
constexpr int kListValues = 1;

// Which of the three JSON-shaped well-known types a message is; kNone stands for every other
// message.
enum class Wkt { kNone, kStruct, kValue, kListValue };

Wkt wkt_of(const pb::Descriptor* d) {
  // The test is on the file's name and the message's name, not on a descriptor pointer, so a copy
  // of struct.proto from any descriptor pool is recognised.
  if (d->file()->name() != "google/protobuf/struct.proto") return Wkt::kNone;
  if (d->name() == "Struct") return Wkt::kStruct;
  if (d->name() == "Value") return Wkt::kValue;
  if (d->name() == "ListValue") return Wkt::kListValue;
  return Wkt::kNone;
}

// "credential_data" -> "CredentialData", "oauth2" -> "Oauth2".
std::string camel(std::string_view snake) {
  // Only ASCII lower-case letters are raised, and only at the start or after an underscore;
  // underscores are dropped and every other character is kept. For example, "oauth2_x" gives
  // "Oauth2X", but "2fa" stays "2fa" because the digit uses up the raised position.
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
void append_float(std::string& out, double v, int bits) {
  // The exponent thresholds are tested on the magnitude, so -1e-7 and 1e-7 take the same form;
  // zero always takes the fixed form ("0").
  bool exponent = false;
  if (double a = std::fabs(v); a != 0) {
    if (bits == 64) {
      exponent = a < 1e-6 || a >= 1e21;
    } else {
      // For a float field the test is made on the value rounded to float, which is the value
      // to_chars will print. A double that rounds up to 1e21f therefore gets the exponent form.
      float f = static_cast<float>(a);
      exponent = f < 1e-6f || f >= 1e21f;
    }
  }
  // to_chars without a precision writes the shortest text that reads back exactly. In fixed form
  // the thresholds cap the output at 21 integer digits, or at six leading zeros before the
  // significant digits, so 64 bytes are enough.
  char buf[64];
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                              : std::to_chars(buf, buf + sizeof buf, v, format);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t n = text.size();
  // to_chars writes at least two exponent digits. A negative exponent with a leading zero is
  // shortened: "1.5e-08" becomes "1.5e-8". "1e+21" and three-digit exponents such as "1e-100" do
  // not match the test and are appended unchanged.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// A JSON text under construction, indented or compact.
class Out {
 public:
  explicit Out(bool indented) : indented_(indented) {}

  void open(char bracket) {
    out_.push_back(bracket);
    empty_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    // The newline comes after the pop, so the closing bracket lines up with the level outside it.
    // A container with nothing written in it stays "{}" or "[]".
    if (!empty && indented_) newline();
    out_.push_back(bracket);
  }
  // Starts the next element of the innermost array.
  void element() {
    // Comma before every element but the first: writing a, b, c gives "a,b,c".
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    if (indented_) newline();
  }
  // Starts the next member of the innermost object.
  void key(std::string_view name) {
    // key() goes through element(), so members and array elements share the same comma and
    // indentation rules.
    element();
    ::rz::json::append_quoted(out_, name);
    out_.append(indented_ ? ": " : ":");
  }
  void quoted(std::string_view text) { ::rz::json::append_quoted(out_, text); }
  // Callers append scalar text straight onto this buffer after a key() or element() call.
  std::string& text() { return out_; }

 private:
  void newline() {
    out_.push_back('\n');
    // Two spaces for each bracket still open: a member of an object nested one level deep is
    // indented by four spaces.
    out_.append(2 * empty_.size(), ' ');
  }

  bool indented_;
  std::string out_;
  std::vector<bool> empty_;  // per open bracket: nothing written in it yet
};

// kFull writes every field that is not in a oneof under its json_name. kRecord uses proto names,
// leaves out empty fields and fails on values JSON cannot hold.
enum class Form { kFull, kRecord };

// Each Writer renders once: render() moves the text out of out_, so the public functions build a
// new one for every call.
class Writer {
 public:
  Writer(Form form, bool indented) : form_(form), out_(indented) {}

  Result<std::string> render(const pb::Message& m) {
    // Every false returned by the walk begins at fail(), so error_ always holds the text of the
    // first failure.
    if (!message(m)) return Error(std::move(error_));
    return std::move(out_.text());
  }

  // One key per member, in the order given, with duplicate names written as they come. A null
  // message pointer is written as null.
  Result<std::string> render(const NamedMessages& members) {
    out_.open('{');
    for (const auto& [name, m] : members) {
      out_.key(name);
      if (m == nullptr) {
        out_.text().append("null");
      } else if (!message(*m)) {
        return Error(std::move(error_));
      }
    }
    out_.close('}');
    return std::move(out_.text());
  }

 private:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Any message: a JSON-shaped well-known type in its mapping form, else an
  // object of its fields.
  bool message(const pb::Message& m) {
    // The JSON-shaped well-known types take their mapping form in both forms, so a Struct field is
    // written as a plain JSON object even in record JSON.
    switch (wkt_of(m.GetDescriptor())) {
      case Wkt::kStruct:
        return struct_object(m);
      case Wkt::kValue:
        return value(m);
      case Wkt::kListValue:
        return list_value(m);
      case Wkt::kNone:
        break;
    }
    return form_ == Form::kRecord ? record_fields(m) : full_fields(m);
  }

  // Fields in declaration order. Lists and maps are always written, even when empty ("[]", "{}"),
  // and plain scalars are written even at zero. Map fields are repeated too, so the is_repeated
  // branch must come first.
  bool full_fields(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    out_.open('{');
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      if (fd->is_repeated()) {
        out_.key(fd->json_name());
        if (!(fd->is_map() ? map(m, fd) : list(m, fd))) return false;
      } else if (fd->real_containing_oneof() != nullptr || fd->has_optional_keyword()) {
        // Absent optional fields and members the oneof does not hold are
        // left out.
        if (!r->HasField(m, fd)) continue;
        out_.key(fd->json_name());
        if (!single(m, fd)) return false;
      } else if (fd->cpp_type() == FD::CPPTYPE_MESSAGE && !r->HasField(m, fd)) {
        out_.key(fd->json_name());
        out_.text().append("null");
      } else {
        out_.key(fd->json_name());
        if (!single(m, fd)) return false;
      }
    }
    out_.close('}');
    return true;
  }

  // For example, a oneof credential_data that holds its member oauth2 is written as
  // "CredentialData": {"Oauth2": ...}; when no member is set it is written as "CredentialData":
  // null.
  bool record_fields(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    out_.open('{');
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      if (const pb::OneofDescriptor* group = fd->real_containing_oneof()) {
        // One key for the group, at the place of its first member.
        if (group->field(0) != fd) continue;
        out_.key(camel(group->name()));
        const FD* held = r->GetOneofFieldDescriptor(m, group);
        if (held == nullptr) {
          out_.text().append("null");
          continue;
        }
        out_.open('{');
        out_.key(camel(held->name()));
        if (!single(m, held)) return false;
        out_.close('}');
      } else if (fd->is_repeated()) {
        // Empty lists and maps are left out entirely, not written as "[]" or "{}".
        if (r->FieldSize(m, fd) == 0) continue;
        out_.key(fd->name());
        if (!(fd->is_map() ? map(m, fd) : list(m, fd))) return false;
      } else {
        // Presence decides for optional and message fields; a plain scalar
        // is left out at its zero value.
        if (fd->has_presence() ? !r->HasField(m, fd) : is_zero(m, fd)) continue;
        out_.key(fd->name());
        if (!single(m, fd)) return false;
      }
    }
    out_.close('}');
    return true;
  }

  // True when a field without presence holds its type's default. The string case reads through a
  // scratch buffer, so a reference can be returned without copying where the reflection has one.
  static bool is_zero(const pb::Message& m, const FD* fd) {
    const pb::Reflection* r = m.GetReflection();
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return r->GetInt32(m, fd) == 0;
      case FD::CPPTYPE_INT64:
        return r->GetInt64(m, fd) == 0;
      case FD::CPPTYPE_UINT32:
        return r->GetUInt32(m, fd) == 0;
      case FD::CPPTYPE_UINT64:
        return r->GetUInt64(m, fd) == 0;
      case FD::CPPTYPE_DOUBLE:
        return r->GetDouble(m, fd) == 0;  // -0 too; NaN is not zero
      case FD::CPPTYPE_FLOAT:
        return r->GetFloat(m, fd) == 0;
      case FD::CPPTYPE_BOOL:
        return !r->GetBool(m, fd);
      case FD::CPPTYPE_ENUM:
        return r->GetEnumValue(m, fd) == 0;
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        return r->GetStringReference(m, fd, &scratch).empty();
      }
      case FD::CPPTYPE_MESSAGE:
        return !r->HasField(m, fd);
    }
    return false;
  }

  // The value of a singular field (index < 0) or of one element of a
  // repeated one.
  bool single(const pb::Message& m, const FD* fd, int index = -1) {
    const pb::Reflection* r = m.GetReflection();
    // index >= 0 selects the repeated getters, so list() and map values share this path with
    // singular fields.
    const bool rep = index >= 0;
    std::string& out = out_.text();
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32:
        // 32-bit integers are bare numbers in both forms; a double holds every one of them
        // exactly.
        out.append(std::to_string(rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd)));
        return true;
      case FD::CPPTYPE_UINT32:
        out.append(std::to_string(rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd)));
        return true;
      case FD::CPPTYPE_INT64:
        return integer64(std::to_string(rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd)));
      case FD::CPPTYPE_UINT64:
        return integer64(std::to_string(rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd)));
      case FD::CPPTYPE_DOUBLE:
        return floating(rep ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd), 64, fd);
      case FD::CPPTYPE_FLOAT:
        return floating(rep ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd), 32, fd);
      case FD::CPPTYPE_BOOL:
        out.append((rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd)) ? "true" : "false");
        return true;
      case FD::CPPTYPE_ENUM:
        enumeration(fd, rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd));
        return true;
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = rep ? r->GetRepeatedStringReference(m, fd, index, &scratch)
                                   : r->GetStringReference(m, fd, &scratch);
        // Bytes fields are written as base64 text in both forms, and the reader decodes them back.
        if (fd->type() == FD::TYPE_BYTES) {
          out_.quoted(encoding::base64(s));
        } else {
          out_.quoted(s);
        }
        return true;
      }
      case FD::CPPTYPE_MESSAGE:
        // The nested message goes back through message(), so a well-known type inside it also
        // takes its mapping form.
        return message(rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd));
    }
    // Reached only for a cpp_type that none of the cases above covers.
    return fail("unknown field type of " + fd->full_name());
  }

  // 64-bit integers: strings in the mapping, exact numbers in record JSON.
  bool integer64(const std::string& digits) {
    if (form_ == Form::kFull) {
      out_.quoted(digits);
    } else {
      out_.text().append(digits);
    }
    return true;
  }

  bool floating(double v, int bits, const FD* fd) {
    // JSON has no literal for NaN or infinity. Record form fails; full form writes "NaN",
    // "Infinity" or "-Infinity" as strings.
    if (!std::isfinite(v)) {
      if (form_ == Form::kRecord)
        return fail("cannot write " + non_finite(v) + " in field " + fd->full_name());
      out_.quoted(non_finite(v));
      return true;
    }
    append_float(out_.text(), v, bits);
    return true;
  }

  static std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "Infinity" : "-Infinity";
  }

  // In full form, NullValue becomes null and a known number becomes its quoted name; a number with
  // no name falls through to the bare number. Record form always writes the number, which is what
  // the reader accepts.
  void enumeration(const FD* fd, int number) {
    const pb::EnumDescriptor* e = fd->enum_type();
    if (form_ == Form::kFull) {
      if (e->full_name() == "google.protobuf.NullValue") {
        out_.text().append("null");
        return;
      }
      if (const pb::EnumValueDescriptor* v = e->FindValueByNumber(number)) {
        out_.quoted(v->name());
        return;
      }
    }
    out_.text().append(std::to_string(number));
  }

  bool list(const pb::Message& m, const FD* fd) {
    const int n = m.GetReflection()->FieldSize(m, fd);
    out_.open('[');
    for (int i = 0; i < n; ++i) {
      out_.element();
      if (!single(m, fd, i)) return false;
    }
    out_.close(']');
    return true;
  }

  // Map entries sorted by key: by text in record JSON, by value (numbers
  // numerically) in the mapping.
  bool map(const pb::Message& m, const FD* fd) {
    const pb::Reflection* r = m.GetReflection();
    const FD* key_fd = fd->message_type()->map_key();
    const FD* value_fd = fd->message_type()->map_value();
    struct Entry {
      std::string text;
      long double order;  // integer and bool keys
      const pb::Message* entry;
    };
    std::vector<Entry> entries;
    const int n = r->FieldSize(m, fd);
    entries.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, fd, i);
      const pb::Reflection* er = entry.GetReflection();
      Entry e{"", 0, &entry};
      switch (key_fd->cpp_type()) {
        case FD::CPPTYPE_INT32:
          e.order = er->GetInt32(entry, key_fd);
          e.text = std::to_string(er->GetInt32(entry, key_fd));
          break;
        case FD::CPPTYPE_INT64:
          e.order = static_cast<long double>(er->GetInt64(entry, key_fd));
          e.text = std::to_string(er->GetInt64(entry, key_fd));
          break;
        case FD::CPPTYPE_UINT32:
          e.order = er->GetUInt32(entry, key_fd);
          e.text = std::to_string(er->GetUInt32(entry, key_fd));
          break;
        case FD::CPPTYPE_UINT64:
          e.order = static_cast<long double>(er->GetUInt64(entry, key_fd));
          e.text = std::to_string(er->GetUInt64(entry, key_fd));
          break;
        case FD::CPPTYPE_BOOL:
          e.order = er->GetBool(entry, key_fd) ? 1 : 0;
          e.text = er->GetBool(entry, key_fd) ? "true" : "false";
          break;
        default:
          // Every other key type is read as text. In the full form such keys are sorted by text
          // too (see by_text below), because their order stays 0.
          e.text = er->GetString(entry, key_fd);
          break;
      }
      entries.push_back(std::move(e));
    }
    const bool by_text = form_ == Form::kRecord || key_fd->cpp_type() == FD::CPPTYPE_STRING;
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
      return by_text ? a.text < b.text : a.order < b.order;
    });
    out_.open('{');
    for (const Entry& e : entries) {
      out_.key(e.text);
      if (!single(*e.entry, value_fd)) return false;
    }
    out_.close('}');
    return true;
  }

  // google.protobuf.Struct: an object whose keys are sorted.
  bool struct_object(const pb::Message& m) {
    const FD* fields = m.GetDescriptor()->FindFieldByNumber(kStructFields);
    const pb::Reflection* r = m.GetReflection();
    std::vector<std::pair<std::string, const pb::Message*>> entries;
    for (int i = 0; i < r->FieldSize(m, fields); ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, fields, i);
      const pb::Reflection* er = entry.GetReflection();
      entries.emplace_back(er->GetString(entry, fields->message_type()->map_key()),
                           &er->GetMessage(entry, fields->message_type()->map_value()));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_.open('{');
    for (const auto& [key, v] : entries) {
      out_.key(key);
      if (!value(*v)) return false;
    }
    out_.close('}');
    return true;
  }

  // google.protobuf.Value: the JSON value it holds.
  bool value(const pb::Message& v) {
    const pb::Reflection* r = v.GetReflection();
    const FD* held = r->GetOneofFieldDescriptor(v, v.GetDescriptor()->FindOneofByName("kind"));
    if (held == nullptr) return fail("a google.protobuf.Value holds no kind");
    switch (held->number()) {
      case kValueNull:
        out_.text().append("null");
        return true;
      case kValueNumber: {
        const double d = r->GetDouble(v, held);
        if (!std::isfinite(d)) return fail("a google.protobuf.Value holds " + non_finite(d));
        append_float(out_.text(), d, 64);
        return true;
      }
      case kValueString:
        out_.quoted(r->GetString(v, held));
        return true;
      case kValueBool:
        out_.text().append(r->GetBool(v, held) ? "true" : "false");
        return true;
      case kValueStruct:
        return struct_object(r->GetMessage(v, held));
      case kValueList:
        return list_value(r->GetMessage(v, held));
    }
    return fail("a google.protobuf.Value holds an unknown kind");
  }

  // google.protobuf.ListValue: an array.
  bool list_value(const pb::Message& m) {
    const FD* values = m.GetDescriptor()->FindFieldByNumber(kListValues);
    const pb::Reflection* r = m.GetReflection();
    out_.open('[');
    for (int i = 0; i < r->FieldSize(m, values); ++i) {
      out_.element();
      if (!value(r->GetRepeatedMessage(m, values, i))) return false;
    }
    out_.close(']');
    return true;
  }

  // Set once per render, by the Form given to the constructor.
  Form form_;
  Out out_;
  // The text of the first failure; it is meaningful only after the walk has returned false.
  std::string error_;
};

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Names the JSON kind for error texts. Numbers carry their text too: 3.5 gives "number 3.5".
std::string kind_of(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

// Describes a field's type for error texts. For example, a repeated int32 gives "list of int32", a
// repeated message gives "list of " plus its full name, and an enum gives "enum " plus its name.
std::string type_of(const FD* fd) {
  if (fd->is_map()) return "map";
  if (fd->is_repeated() && fd->cpp_type() != FD::CPPTYPE_MESSAGE)
    return std::string("list of ") + fd->type_name();
  if (fd->cpp_type() == FD::CPPTYPE_ENUM) return "enum " + fd->enum_type()->name();
  if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
    return (fd->is_repeated() ? "list of " : "") + fd->message_type()->full_name();
  }
  return fd->type_name();
}

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string what = e.what();
    // rfind(..., 0) == 0 tests for the prefix. Only a message that starts with the library's tag
    // has everything up to and including "] " removed.
    if (size_t tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return Error("invalid JSON: " + what);
  }
}

// Holds no state: the nesting depth is passed down with each call, and read_record_json_list
// reuses one Reader for all of its items.
class Reader {
 public:
  Status object(const json& j, pb::Message* m, int depth) {
    // depth is 0 for the top-level record. It grows by one for each nested message, Struct,
    // ListValue and Value, and goes past kMaxDepth only if the document nests deeper than 100
    // levels.
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    // A Struct read as a whole record takes its mapping form too.
    if (wkt_of(m->GetDescriptor()) == Wkt::kStruct && j.is_object()) return struct_object(j, m, depth);
    if (!j.is_object()) {
      return Error("cannot read " + kind_of(j) + " into " + m->GetDescriptor()->full_name());
    }
    const pb::Descriptor* d = m->GetDescriptor();
    // items() visits keys in the sorted order of nlohmann::json's default map, so when both "Name"
    // and "name" are present, "name" is read last and wins for a singular field. A list is
    // replaced, a map gains the entries of both, and a nested message is merged.
    for (const auto& [key, value] : j.items()) {
      if (const pb::OneofDescriptor* group = find_group(d, key)) {
        // The group key carries no member to set; only null reads.
        if (!value.is_null()) {
          return Error("cannot read " + kind_of(value) + " into oneof " + d->name() + "." +
                       camel(group->name()));
        }
        continue;
      }
      const FD* fd = find_field(d, key);
      // Keys that match no field are skipped without an error.
      if (fd == nullptr) continue;
      // A Status that holds a value is an error. Reading stops at the first error, and fields set
      // before it stay set until the public wrappers clear them.
      if (Status st = field(value, m, fd, depth)) return st;
    }
    return std::nullopt;
  }

 private:
  // Matches the camel-cased group name without regard to case, so "credentialdata" finds
  // credential_data. Only real oneofs are counted, not the synthetic ones that proto3 optional
  // fields get.
  static const pb::OneofDescriptor* find_group(const pb::Descriptor* d, std::string_view key) {
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      if (equal_fold(camel(d->oneof_decl(i)->name()), key)) return d->oneof_decl(i);
    }
    return nullptr;
  }

  // Oneof members are not fields of the record: their names match nothing.
  static const FD* find_field(const pb::Descriptor* d, std::string_view key) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      if (fd->real_containing_oneof() == nullptr && equal_fold(fd->name(), key)) return fd;
    }
    return nullptr;
  }

  static Error mismatch(const json& j, const FD* fd) {
    return Error("cannot read " + kind_of(j) + " into field " + fd->containing_type()->name() + "." +
                 fd->name() + " of type " + type_of(fd));
  }

  Status field(const json& j, pb::Message* m, const FD* fd, int depth) {
    const pb::Reflection* r = m->GetReflection();
    // Null is handled before any type check, so it is accepted for a field of any type.
    if (j.is_null()) {
      // A list, map, message or optional field becomes empty or absent; a
      // plain scalar keeps its value.
      if (fd->is_repeated() || fd->has_presence()) r->ClearField(m, fd);
      return std::nullopt;
    }
    if (fd->is_map()) {
      // A map is not cleared first: each JSON member adds one more entry.
      if (!j.is_object()) return mismatch(j, fd);
      for (const auto& [key, value] : j.items()) {
        // The entry is added before its key is parsed, so a bad key leaves a half-filled entry
        // behind; the public read functions clear on failure.
        pb::Message* entry = r->AddMessage(m, fd);
        if (Status st = map_key(key, entry, fd)) return st;
        if (Status st = element(value, entry, fd->message_type()->map_value(), depth)) return st;
      }
      return std::nullopt;
    }
    if (fd->is_repeated()) {
      if (!j.is_array()) return mismatch(j, fd);
      // A list given again replaces the old elements; it does not extend them.
      r->ClearField(m, fd);
      for (const json& item : j) {
        if (Status st = element(item, m, fd, depth)) return st;
      }
      return std::nullopt;
    }
    return scalar_or_message(j, m, fd, depth);
  }

  // JSON object keys are always strings, so integer and bool keys are parsed from text. The whole
  // key must be used: "12" reads, but "12x", "+1", " 1" and values out of range fail, and "-1"
  // fails for unsigned keys.
  Status map_key(const std::string& key, pb::Message* entry, const FD* map_fd) {
    const FD* key_fd = map_fd->message_type()->map_key();
    const pb::Reflection* r = entry->GetReflection();
    auto bad = [&] { return Error("cannot read map key \"" + key + "\" into field " + map_fd->full_name()); };
    const char* first = key.data();
    const char* last = key.data() + key.size();
    switch (key_fd->cpp_type()) {
      case FD::CPPTYPE_STRING:
        r->SetString(entry, key_fd, key);
        return std::nullopt;
      case FD::CPPTYPE_BOOL:
        // Only the exact words "true" and "false" are accepted; "True" fails.
        if (key != "true" && key != "false") return bad();
        r->SetBool(entry, key_fd, key == "true");
        return std::nullopt;
      case FD::CPPTYPE_INT32: {
        int32_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec != std::errc() || res.ptr != last)
          return bad();
        r->SetInt32(entry, key_fd, v);
        return std::nullopt;
      }
      case FD::CPPTYPE_INT64: {
        int64_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec != std::errc() || res.ptr != last)
          return bad();
        r->SetInt64(entry, key_fd, v);
        return std::nullopt;
      }
      case FD::CPPTYPE_UINT32: {
        uint32_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec != std::errc() || res.ptr != last)
          return bad();
        r->SetUInt32(entry, key_fd, v);
        return std::nullopt;
      }
      case FD::CPPTYPE_UINT64: {
        uint64_t v = 0;
        if (auto res = std::from_chars(first, last, v); res.ec != std::errc() || res.ptr != last)
          return bad();
        r->SetUInt64(entry, key_fd, v);
        return std::nullopt;
      }
      default:
        // Map keys of any other type cannot be read from JSON.
        return bad();
    }
  }

  // One element of a list, or the value of a map entry (`m` is the entry):
  // null gives the zero value.
  Status element(const json& j, pb::Message* m, const FD* fd, int depth) {
    const pb::Reflection* r = m->GetReflection();
    // A message element goes through message() even when it is null: a plain message becomes
    // empty, a Value takes null_value, and a Struct or ListValue fails as a mismatch.
    if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) {
      pb::Message* sub = fd->is_repeated() ? r->AddMessage(m, fd) : r->MutableMessage(m, fd);
      return message(j, sub, fd, depth + 1);
    }
    if (j.is_null()) {
      if (fd->is_repeated()) return add_zero(m, fd);
      return std::nullopt;
    }
    return scalar_or_message(j, m, fd, depth);
  }

  // Never fails; the Status return lets element() return its result directly.
  static Status add_zero(pb::Message* m, const FD* fd) {
    const pb::Reflection* r = m->GetReflection();
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32:
        r->AddInt32(m, fd, 0);
        break;
      case FD::CPPTYPE_INT64:
        r->AddInt64(m, fd, 0);
        break;
      case FD::CPPTYPE_UINT32:
        r->AddUInt32(m, fd, 0);
        break;
      case FD::CPPTYPE_UINT64:
        r->AddUInt64(m, fd, 0);
        break;
      case FD::CPPTYPE_DOUBLE:
        r->AddDouble(m, fd, 0);
        break;
      case FD::CPPTYPE_FLOAT:
        r->AddFloat(m, fd, 0);
        break;
      case FD::CPPTYPE_BOOL:
        r->AddBool(m, fd, false);
        break;
      case FD::CPPTYPE_ENUM:
        r->AddEnumValue(m, fd, 0);
        break;
      case FD::CPPTYPE_STRING:
        r->AddString(m, fd, "");
        break;
      case FD::CPPTYPE_MESSAGE:
        r->AddMessage(m, fd);
        break;
    }
    return std::nullopt;
  }

  // A message value: a JSON-shaped well-known type through the mapping,
  // else record JSON (null leaves it empty).
  Status message(const json& j, pb::Message* sub, const FD* fd, int depth) {
    switch (wkt_of(sub->GetDescriptor())) {
      case Wkt::kNone:
        if (j.is_null()) return std::nullopt;
        if (!j.is_object()) return mismatch(j, fd);
        return object(j, sub, depth);
      case Wkt::kStruct:
        if (!j.is_object()) return mismatch(j, fd);
        return struct_object(j, sub, depth);
      case Wkt::kListValue:
        if (!j.is_array()) return mismatch(j, fd);
        return list_value(j, sub, depth);
      case Wkt::kValue:
        return value(j, sub, depth);
    }
    return std::nullopt;
  }

  // Sets a non-null value of a singular field (or adds one to a list).
  Status scalar_or_message(const json& j, pb::Message* m, const FD* fd, int depth) {
    const pb::Reflection* r = m->GetReflection();
    const bool rep = fd->is_repeated();
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_MESSAGE: {
        pb::Message* sub = rep ? r->AddMessage(m, fd) : r->MutableMessage(m, fd);
        return message(j, sub, fd, depth + 1);
      }
      case FD::CPPTYPE_STRING: {
        if (!j.is_string()) return mismatch(j, fd);
        std::string s = j.get<std::string>();
        if (fd->type() == FD::TYPE_BYTES) {
          // A bytes field holds base64 text, and a decoding error is reported with the field's
          // name.
          auto bytes = encoding::decode_base64(s);
          if (!bytes)
            return Error("field " + fd->containing_type()->name() + "." + fd->name() + ": " +
                         bytes.error().text());
          s = std::move(*bytes);
        }
        rep ? r->AddString(m, fd, std::move(s)) : r->SetString(m, fd, std::move(s));
        return std::nullopt;
      }
      case FD::CPPTYPE_BOOL:
        if (!j.is_boolean()) return mismatch(j, fd);
        rep ? r->AddBool(m, fd, j.get<bool>()) : r->SetBool(m, fd, j.get<bool>());
        return std::nullopt;
      case FD::CPPTYPE_DOUBLE:
        if (!j.is_number()) return mismatch(j, fd);
        rep ? r->AddDouble(m, fd, j.get<double>()) : r->SetDouble(m, fd, j.get<double>());
        return std::nullopt;
      case FD::CPPTYPE_FLOAT: {
        if (!j.is_number()) return mismatch(j, fd);
        const double d = j.get<double>();
        const float f = static_cast<float>(d);
        // A finite double above the float range rounds to infinity: 1e39 is refused, while a value
        // too small for float, such as 1e-50, becomes 0.
        if (std::isinf(f)) return mismatch(j, fd);  // beyond the float range
        rep ? r->AddFloat(m, fd, f) : r->SetFloat(m, fd, f);
        return std::nullopt;
      }
      case FD::CPPTYPE_INT32: {
        auto v = integer<int32_t>(j);
        if (!v) return mismatch(j, fd);
        rep ? r->AddInt32(m, fd, *v) : r->SetInt32(m, fd, *v);
        return std::nullopt;
      }
      case FD::CPPTYPE_ENUM: {
        auto v = integer<int32_t>(j);
        if (!v) return mismatch(j, fd);
        rep ? r->AddEnumValue(m, fd, *v) : r->SetEnumValue(m, fd, *v);
        return std::nullopt;
      }
      case FD::CPPTYPE_INT64: {
        auto v = integer<int64_t>(j);
        if (!v) return mismatch(j, fd);
        rep ? r->AddInt64(m, fd, *v) : r->SetInt64(m, fd, *v);
        return std::nullopt;
      }
      case FD::CPPTYPE_UINT32: {
        auto v = integer<uint32_t>(j);
        if (!v) return mismatch(j, fd);
        rep ? r->AddUInt32(m, fd, *v) : r->SetUInt32(m, fd, *v);
        return std::nullopt;
      }
      case FD::CPPTYPE_UINT64: {
        auto v = integer<uint64_t>(j);
        if (!v) return mismatch(j, fd);
        rep ? r->AddUInt64(m, fd, *v) : r->SetUInt64(m, fd, *v);
        return std::nullopt;
      }
    }
    return mismatch(j, fd);
  }

  // A JSON integer literal that fits T; nothing for fractions, exponent
  // forms and values out of range (the parser keeps those as floats).
  template <class T>
  static std::optional<T> integer(const json& j) {
    // nlohmann::json keeps a non-negative integer literal as unsigned and a negative one as
    // signed. For example, 3000000000 is too large for int32, -1 is refused for uint32, and 1.0 is
    // a float, so all three give nothing.
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
      }
      return static_cast<T>(v);
    }
    return std::nullopt;
  }

  // google.protobuf.Struct, Value and ListValue from their JSON mapping
  // form; the old contents are replaced.
  Status struct_object(const json& j, pb::Message* s, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    // Clearing first means a Struct read again is replaced, not merged.
    s->Clear();
    const FD* fields = s->GetDescriptor()->FindFieldByNumber(kStructFields);
    for (const auto& [key, v] : j.items()) {
      pb::Message* entry = s->GetReflection()->AddMessage(s, fields);
      entry->GetReflection()->SetString(entry, fields->message_type()->map_key(), key);
      pb::Message* val = entry->GetReflection()->MutableMessage(entry, fields->message_type()->map_value());
      if (Status st = value(v, val, depth + 1)) return st;
    }
    return std::nullopt;
  }

  // Called only with an array: message() and value() check the kind before calling it.
  Status list_value(const json& j, pb::Message* l, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    l->Clear();
    const FD* values = l->GetDescriptor()->FindFieldByNumber(kListValues);
    for (const json& item : j) {
      if (Status st = value(item, l->GetReflection()->AddMessage(l, values), depth + 1)) return st;
    }
    return std::nullopt;
  }

  Status value(const json& j, pb::Message* v, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    v->Clear();
    const pb::Descriptor* d = v->GetDescriptor();
    const pb::Reflection* r = v->GetReflection();
    switch (j.type()) {
      case json::value_t::null:
        r->SetEnumValue(v, d->FindFieldByNumber(kValueNull), 0);
        return std::nullopt;
      case json::value_t::boolean:
        r->SetBool(v, d->FindFieldByNumber(kValueBool), j.get<bool>());
        return std::nullopt;
      case json::value_t::string:
        r->SetString(v, d->FindFieldByNumber(kValueString), j.get<std::string>());
        return std::nullopt;
      case json::value_t::object:
        // A nested object or array counts one more level, so a deeply nested Value fails at
        // kMaxDepth like any other record.
        return struct_object(j, r->MutableMessage(v, d->FindFieldByNumber(kValueStruct)), depth + 1);
      case json::value_t::array:
        return list_value(j, r->MutableMessage(v, d->FindFieldByNumber(kValueList)), depth + 1);
      // Each kind of number becomes a double, so an integer above 2^53 loses precision:
      // 9007199254740993 is stored as 9007199254740992.
      default:
        r->SetDouble(v, d->FindFieldByNumber(kValueNumber), j.get<double>());
        return std::nullopt;
    }
  }
};

}  // namespace

// Indented full form; a newline is appended only when rendering succeeded.
Result<std::string> full_json(const pb::Message& message) {
  auto text = Writer(Form::kFull, true).render(message);
  if (text) text->push_back('\n');
  return text;
}

// Indented record JSON with no trailing newline.
Result<std::string> record_json(const pb::Message& message) {
  return Writer(Form::kRecord, true).render(message);
}

// One object whose keys are the given names; each message is written as record JSON.
Result<std::string> record_json(const NamedMessages& members) {
  return Writer(Form::kRecord, true).render(members);
}

// Record JSON with no whitespace between tokens.
Result<std::string> record_json_compact(const pb::Message& message) {
  return Writer(Form::kRecord, false).render(message);
}

// The message is not cleared first, so fields that are absent from the JSON keep their old values.
// A top-level null leaves the message untouched.
Status read_record_json(std::string_view text, pb::Message* message) {
  auto doc = parse(text);
  Status st = doc ? std::nullopt : doc.status();
  if (!st) {
    if (doc->is_null()) return std::nullopt;
    st = Reader().object(*doc, message, 0);
  }
  // Runs on any failure, including a parse error, so a half-read message is never left behind.
  if (st) message->Clear();
  return st;
}

// Only a repeated, non-map message field that belongs to the owner's own type is accepted;
// anything else fails before the owner is touched.
Status read_record_json_list(std::string_view text, pb::Message* owner, const FD* field) {
  if (field == nullptr || field->containing_type() != owner->GetDescriptor() || !field->is_repeated() ||
      field->is_map() || field->cpp_type() != FD::CPPTYPE_MESSAGE) {
    return Error("read_record_json_list: not a repeated message field of " +
                 owner->GetDescriptor()->full_name());
  }
  const pb::Reflection* r = owner->GetReflection();
  // Cleared before parsing, so even unparseable text or a top-level null leaves the list empty
  // rather than as it was.
  r->ClearField(owner, field);
  auto doc = parse(text);
  if (!doc) return doc.status();
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_array()) {
    return Error("cannot read " + kind_of(*doc) + " into a list of " + field->message_type()->full_name());
  }
  Reader reader;
  for (const json& item : *doc) {
    pb::Message* element = r->AddMessage(owner, field);
    // A null item still adds an empty message, which keeps the list the same length and in the
    // same order as the array.
    if (item.is_null()) continue;
    // Depth starts at 1, because each item sits one level inside the array.
    if (Status st = reader.object(item, element, 1)) {
      r->ClearField(owner, field);
      return st;
    }
  }
  return std::nullopt;
}

}  // namespace rz::rpc
