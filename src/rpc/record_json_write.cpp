// Writing: the full JSON form and record JSON (indented or compact).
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

// A JSON text under construction, indented or compact.
class Out {
 public:
  explicit Out(bool indented) : indented_(indented) {}

  // Each open pushes an "empty" marker, and the depth of that stack sets the indentation, so every
  // open must be matched by a close of the same container.
  void open(char bracket) {
    out_.push_back(bracket);
    empty_.push_back(true);
  }
  // An empty container gets no newline before its closing bracket, so it renders as {} or [] even
  // when indented. The newline is written after the pop, so the bracket lines up with the line
  // that opened it.
  void close(char bracket) {
    const bool empty = empty_.back();
    empty_.pop_back();
    if (!empty && indented_) newline();
    out_.push_back(bracket);
  }
  // Starts the next element of the innermost array.
  void element() {
    // Writes a comma before every element but the first of its container.
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
    if (indented_) newline();
  }
  // Starts the next member of the innermost object.
  void key(std::string_view name) {
    // Members share element's comma and newline handling; the name is always written as a quoted
    // JSON string.
    element();
    ::rz::json::append_quoted(out_, name);
    out_.append(indented_ ? ": " : ":");
  }
  void quoted(std::string_view text) { ::rz::json::append_quoted(out_, text); }
  std::string& text() { return out_; }

 private:
  void newline() {
    out_.push_back('\n');
    // Indents two spaces per open bracket. For example, an element inside an array inside the top
    // object is at depth 2 and gets 4 spaces.
    out_.append(2 * empty_.size(), ' ');
  }

  bool indented_;
  std::string out_;
  // This is a stack with one entry per open bracket: true until the first element or key is
  // written in it.
  std::vector<bool> empty_;  // per open bracket: nothing written in it yet
};

// kFull is the mapping form that full_json writes; kRecord is record JSON.
enum class Form { kFull, kRecord };

// Renders one message tree into out_. render moves the text out, so each Writer is used for one
// render only.
class Writer {
 public:
  Writer(Form form, bool indented) : form_(form), out_(indented) {}

  Result<std::string> render(const pb::Message& m) {
    if (!message(m)) return Error(std::move(error_));
    return std::move(out_.text());
  }

  // Writes a top-level object with one key per member, in the given order and unsorted; a null
  // message becomes null.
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
  // Keeps the message and returns false, so callers can write "return fail(...)". The first
  // failure then passes up unchanged through every false return to render.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Any message: a JSON-shaped well-known type in its mapping form, else an
  // object of its fields.
  bool message(const pb::Message& m) {
    // The JSON-shaped well-known types are written in their JSON form in both forms, ahead of any
    // field handling.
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

  // Walks the fields in declaration order under their json_name. Repeated fields are always
  // written, even empty as [] or {}. Oneof members and optional fields are written only when
  // present. An unset singular message is written as null. Other scalars are written even at their
  // zero value.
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

  // Record JSON uses the proto field names, not json_name, and leaves out empty repeated fields
  // and zero-valued scalars. A real oneof becomes one key, camel of the group name, whose value is
  // either null or an object with the single key camel of the held member's name.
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
        // An empty repeated field or map is left out entirely, unlike in the full form.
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

  // Decides omission only for fields without presence. A cpp_type outside the switch counts as
  // non-zero, so that field is written.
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
      // scratch is the buffer GetStringReference may fill when it cannot return a reference to
      // stored data.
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
    const bool rep = index >= 0;
    std::string& out = out_.text();
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32:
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
        // A float is widened to double; bits = 32 is passed on to append_float along with the
        // value.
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
        // Bytes are base64-encoded and quoted in both forms; other strings are quoted as they are.
        if (fd->type() == FD::TYPE_BYTES) {
          out_.quoted(encoding::base64(s));
        } else {
          out_.quoted(s);
        }
        return true;
      }
      case FD::CPPTYPE_MESSAGE:
        return message(rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd));
    }
    // Only reached for a cpp_type the switch does not list, and the whole render then fails.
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

  // Finite values are written as numbers. NaN and the infinities become quoted names in the full
  // form, but fail the render in record JSON, which has no way to write them.
  bool floating(double v, int bits, const FD* fd) {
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

  // In the full form, NullValue is written as null and a known number as its quoted name. An
  // unknown number, and every enum in record JSON, is written as a bare number. For example, 7
  // with no value named for it is written as 7.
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
      // Left at 0 for string keys, which never sort by it.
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
          e.text = er->GetString(entry, key_fd);
          break;
      }
      entries.push_back(std::move(e));
    }
    // by_text is false only for integer and bool keys in the full form. Bool keys then sort false
    // (0) before true (1), the same order the text comparison gives.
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
    // A Value whose kind oneof is unset has no JSON value, so it fails the render in both forms
    // rather than writing null.
    const FD* held = r->GetOneofFieldDescriptor(v, v.GetDescriptor()->FindOneofByName("kind"));
    if (held == nullptr) return fail("a google.protobuf.Value holds no kind");
    switch (held->number()) {
      case kValueNull:
        out_.text().append("null");
        return true;
      case kValueNumber: {
        const double d = r->GetDouble(v, held);
        // Unlike a double field in the full form, a non-finite number in a Value fails in both
        // forms.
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

  Form form_;
  Out out_;
  std::string error_;
};

}  // namespace

// This is the only entry point that appends a trailing newline, and only on success. The
// record_json forms end at the closing bracket.
Result<std::string> full_json(const pb::Message& message) {
  auto text = Writer(Form::kFull, true).render(message);
  if (text) text->push_back('\n');
  return text;
}

Result<std::string> record_json(const pb::Message& message) {
  return Writer(Form::kRecord, true).render(message);
}

Result<std::string> record_json(const NamedMessages& members) {
  return Writer(Form::kRecord, true).render(members);
}

// Same as record_json but with no newlines or indentation, and ":" with no space between key and
// value.
Result<std::string> record_json_compact(const pb::Message& message) {
  return Writer(Form::kRecord, false).render(message);
}

}  // namespace rz::rpc
