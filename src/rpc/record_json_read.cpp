// Reading record JSON into a message.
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
#include "rpc/record_json.h"
#include "rpc/record_json_parts.h"

namespace rz::rpc {
namespace {

using namespace record_json_parts;

// Reads record JSON back into protocol messages through reflection. `parse` turns the text into an
// nlohmann tree, and `Reader` walks it against the message descriptor. Keys are matched to
// snake_case field names or oneof group names with letter case ignored. Each value goes through
// `field`, then `element` or `scalar_or_message`, then `message`, which hands well-known types to
// `struct_object`, `list_value` and `value` and other messages back to `object`. `Reader` keeps no
// state; only the depth argument, checked against kMaxDepth, travels down the calls, and the two
// public functions clear what they filled when an error comes back.
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Names a JSON value for error text; numbers carry their own text, so 1.5 gives "number 1.5".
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

// Maps are tested first because a map is also a repeated message field; a repeated message gives
// e.g. "list of pkg.Item" rather than the bare type name.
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
    if (size_t tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return Error("invalid JSON: " + what);
  }
}

// Holds no members, so one instance can read many documents; the depth argument counts message and
// Struct/ListValue/Value nesting.
class Reader {
 public:
  // The depth test comes first so that every path into a nested record is bounded.
  Status object(const json& j, pb::Message* m, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    // A Struct read as a whole record takes its mapping form too.
    if (wkt_of(m->GetDescriptor()) == Wkt::kStruct && j.is_object()) return struct_object(j, m, depth);
    if (!j.is_object()) {
      return Error("cannot read " + kind_of(j) + " into " + m->GetDescriptor()->full_name());
    }
    const pb::Descriptor* d = m->GetDescriptor();
    // nlohmann's default object is an ordered std::map, so keys are visited in sorted order; two
    // keys that differ only in letter case both reach the same field, and the later one is applied
    // after the earlier.
    for (const auto& [key, value] : j.items()) {
      // Group names are tried before fields, so "CredentialData" or "credentialdata" is taken as
      // the group key.
      if (const pb::OneofDescriptor* group = find_group(d, key)) {
        // The group key carries no member to set; only null reads.
        if (!value.is_null()) {
          return Error("cannot read " + kind_of(value) + " into oneof " + d->name() + "." +
                       camel(group->name()));
        }
        continue;
      }
      const FD* fd = find_field(d, key);
      if (fd == nullptr) continue;
      // A non-empty Status is an error; the first one stops the walk and leaves the fields already
      // set for the caller to clear.
      if (Status st = field(value, m, fd, depth)) return st;
    }
    return std::nullopt;
  }

 private:
  static const pb::OneofDescriptor* find_group(const pb::Descriptor* d, std::string_view key) {
    // real_oneof_decl_count skips the synthetic oneofs of proto3 optional fields, so those are
    // never treated as groups.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      if (equal_fold(camel(d->oneof_decl(i)->name()), key)) return d->oneof_decl(i);
    }
    return nullptr;
  }

  // Oneof members are not fields of the record: their names match nothing.
  static const FD* find_field(const pb::Descriptor* d, std::string_view key) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* fd = d->field(i);
      // A proto3 optional field sits only in a synthetic oneof, which real_containing_oneof
      // ignores, so its name still matches. The key is compared with the raw name, not its
      // CamelCase form.
      if (fd->real_containing_oneof() == nullptr && equal_fold(fd->name(), key)) return fd;
    }
    return nullptr;
  }

  // Example: a string sent to an int32 field count of Foo gives "cannot read string into field
  // Foo.count of type int32".
  static Error mismatch(const json& j, const FD* fd) {
    return Error("cannot read " + kind_of(j) + " into field " + fd->containing_type()->name() + "." +
                 fd->name() + " of type " + type_of(fd));
  }

  Status field(const json& j, pb::Message* m, const FD* fd, int depth) {
    const pb::Reflection* r = m->GetReflection();
    if (j.is_null()) {
      // A list, map, message or optional field becomes empty or absent; a
      // plain scalar keeps its value.
      if (fd->is_repeated() || fd->has_presence()) r->ClearField(m, fd);
      return std::nullopt;
    }
    if (fd->is_map()) {
      if (!j.is_object()) return mismatch(j, fd);
      // Each JSON member adds one entry; entries already in the map are not removed here, unlike
      // lists, which are cleared first.
      for (const auto& [key, value] : j.items()) {
        // The entry is added before its key is checked, so a bad key leaves a half-filled entry
        // that the caller's clear removes.
        pb::Message* entry = r->AddMessage(m, fd);
        if (Status st = map_key(key, entry, fd)) return st;
        if (Status st = element(value, entry, fd->message_type()->map_value(), depth)) return st;
      }
      return std::nullopt;
    }
    if (fd->is_repeated()) {
      if (!j.is_array()) return mismatch(j, fd);
      r->ClearField(m, fd);
      for (const json& item : j) {
        if (Status st = element(item, m, fd, depth)) return st;
      }
      return std::nullopt;
    }
    return scalar_or_message(j, m, fd, depth);
  }

  // JSON keys are always strings, so integer keys are parsed in full: "12" reads, while "12x", "
  // 1", "+1" and "4294967296" for uint32 are refused. Bools take only "true" or "false". Other key
  // types are refused.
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
        return bad();
    }
  }

  // One element of a list, or the value of a map entry (`m` is the entry):
  // null gives the zero value.
  Status element(const json& j, pb::Message* m, const FD* fd, int depth) {
    const pb::Reflection* r = m->GetReflection();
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

  // Covers every cpp type; an enum gets the number 0 whatever it is named.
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
        // Any JSON number is taken; an integer above 2^53 is rounded to the nearest double.
        if (!j.is_number()) return mismatch(j, fd);
        rep ? r->AddDouble(m, fd, j.get<double>()) : r->SetDouble(m, fd, j.get<double>());
        return std::nullopt;
      case FD::CPPTYPE_FLOAT: {
        if (!j.is_number()) return mismatch(j, fd);
        // Narrowing to float: 1e39 becomes infinity and is refused, while 1e-50 becomes 0 and is
        // kept.
        const double d = j.get<double>();
        const float f = static_cast<float>(d);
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
        // Enums are read by number only; any int32 is accepted, named in the enum or not.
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
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      // For signed T the maximum is cast up to uint64, so 9223372036854775808 is refused for
      // int64.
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
    // Clearing first makes the object replace the old contents instead of merging into them.
    s->Clear();
    const FD* fields = s->GetDescriptor()->FindFieldByNumber(kStructFields);
    for (const auto& [key, v] : j.items()) {
      // Each member becomes a map entry with a string key and a Value read one level deeper.
      pb::Message* entry = s->GetReflection()->AddMessage(s, fields);
      entry->GetReflection()->SetString(entry, fields->message_type()->map_key(), key);
      pb::Message* val = entry->GetReflection()->MutableMessage(entry, fields->message_type()->map_value());
      if (Status st = value(v, val, depth + 1)) return st;
    }
    return std::nullopt;
  }

  Status list_value(const json& j, pb::Message* l, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    l->Clear();
    const FD* values = l->GetDescriptor()->FindFieldByNumber(kListValues);
    for (const json& item : j) {
      if (Status st = value(item, l->GetReflection()->AddMessage(l, values), depth + 1)) return st;
    }
    return std::nullopt;
  }

  // Clearing drops whatever kind was held before, so exactly one kind is set on success.
  Status value(const json& j, pb::Message* v, int depth) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    v->Clear();
    const pb::Descriptor* d = v->GetDescriptor();
    const pb::Reflection* r = v->GetReflection();
    switch (j.type()) {
      case json::value_t::null:
        // null_value is set by enum number 0 through field number kValueNull.
        r->SetEnumValue(v, d->FindFieldByNumber(kValueNull), 0);
        return std::nullopt;
      case json::value_t::boolean:
        r->SetBool(v, d->FindFieldByNumber(kValueBool), j.get<bool>());
        return std::nullopt;
      case json::value_t::string:
        r->SetString(v, d->FindFieldByNumber(kValueString), j.get<std::string>());
        return std::nullopt;
      case json::value_t::object:
        return struct_object(j, r->MutableMessage(v, d->FindFieldByNumber(kValueStruct)), depth + 1);
      case json::value_t::array:
        return list_value(j, r->MutableMessage(v, d->FindFieldByNumber(kValueList)), depth + 1);
      default:
        // The remaining types are the three number kinds; all become double, so integers beyond
        // 2^53 lose exactness.
        r->SetDouble(v, d->FindFieldByNumber(kValueNumber), j.get<double>());
        return std::nullopt;
    }
  }
};

}  // namespace

// A parse error and a reader error both reach the clear at the end; a top-level null returns early
// and leaves `message` untouched.
Status read_record_json(std::string_view text, pb::Message* message) {
  auto doc = parse(text);
  Status st = doc ? std::nullopt : doc.status();
  if (!st) {
    if (doc->is_null()) return std::nullopt;
    // Depth starts at 0 for the top-level record.
    st = Reader().object(*doc, message, 0);
  }
  if (st) message->Clear();
  return st;
}

Status read_record_json_list(std::string_view text, pb::Message* owner, const FD* field) {
  // The field is checked before anything is cleared, so a wrong field leaves `owner` as it was.
  if (field == nullptr || field->containing_type() != owner->GetDescriptor() || !field->is_repeated() ||
      field->is_map() || field->cpp_type() != FD::CPPTYPE_MESSAGE) {
    return Error("read_record_json_list: not a repeated message field of " +
                 owner->GetDescriptor()->full_name());
  }
  const pb::Reflection* r = owner->GetReflection();
  // Clearing before parsing means malformed text also leaves the list empty.
  r->ClearField(owner, field);
  auto doc = parse(text);
  if (!doc) return doc.status();
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_array()) {
    return Error("cannot read " + kind_of(*doc) + " into a list of " + field->message_type()->full_name());
  }
  Reader reader;
  for (const json& item : *doc) {
    // The element is added before its item is read, so a null item stays in the list as an empty
    // message.
    pb::Message* element = r->AddMessage(owner, field);
    if (item.is_null()) continue;
    // Depth 1 counts the enclosing array; any element's error clears the whole list, including
    // elements already read.
    if (Status st = reader.object(item, element, 1)) {
      r->ClearField(owner, field);
      return st;
    }
  }
  return std::nullopt;
}

}  // namespace rz::rpc
