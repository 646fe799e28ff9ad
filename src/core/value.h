#pragma once
// The values a tree prints: scalars, lists, maps and records.
//
// A map prints its keys sorted (byte order) under their own names in every
// format. A record is a list of fields in declared order; each field has a
// name (e.g. "ActiveVersion") and a JSON key (e.g. "active_version"):
//   - JSON writes the JSON key, in field order, and leaves a field out when
//     it is marked OmitEmpty and empty (null, false, 0, "", empty list/map);
//   - YAML writes every field, under its name in lower case
//     ("activeversion") or, where asked, under its JSON key; an absent value
//     as null.
// Text that is not valid UTF-8 is written with U+FFFD in its place in both
// encodings. A number read from the service's JSON (Value::number) keeps the
// literal it was sent as ("1.50", "1e3", "9007199254740993") in both.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rz {

struct Field;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, List, Map, Record, Number };
  using Items = std::vector<Value>;
  using Entries = std::vector<std::pair<std::string, Value>>;  // sorted by key
  using Fields = std::vector<Field>;

  Value() = default;  // null (an absent pointer)
  // The converting constructors are defined below Field: the variant needs
  // every alternative complete before it can be built.
  Value(bool b);  // NOLINT(implicit)
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n);  // NOLINT(implicit)
  Value(double d);                              // NOLINT(implicit)
  // Kept as the double nearest the float's shortest decimal form, so 0.1f
  // prints as 0.1, the way a 32-bit number is written, not 0.10000000149011612.
  Value(float f);             // NOLINT(implicit)
  Value(std::string s);       // NOLINT(implicit)
  Value(std::string_view s);  // NOLINT(implicit)
  Value(const char* s);       // NOLINT(implicit)

  static Value list();
  static Value list(Items items);
  // A list that may be absent: JSON writes null
  // while it is empty, YAML an empty list.
  static Value nil_list();
  static Value nil_list(Items items);
  // Later duplicates of a key replace earlier ones.
  static Value map(std::initializer_list<std::pair<std::string, Value>> entries = {});
  static Value record(Fields fields);
  // A number as written in JSON, written back as the same literal. The
  // caller vouches that `literal` is one JSON number (a parser read it).
  static Value number(std::string literal);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  // An empty nil_list().
  bool is_nil_list() const { return nil_list_ && kind() == Kind::List && items().empty(); }
  // Empty for Omit::WhenEmpty: null, false, 0, "", an empty list or map (a
  // record never is).
  bool is_empty() const;

  // Lists: appends. Maps: sets a key (kept sorted). Records: appends a field.
  Value& push_back(Value item);
  Value& set(std::string key, Value value);
  Value& add(Field field);

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Items& items() const { return std::get<Items>(v_); }
  const Entries& entries() const { return std::get<Entries>(v_); }
  const Fields& fields() const { return std::get<Fields>(v_); }
  // The literal of a Number.
  const std::string& number_literal() const { return std::get<NumberLiteral>(v_).text; }

 private:
  struct NumberLiteral {
    std::string text;
  };
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Items, Entries, Fields,
               NumberLiteral>
      v_;
  bool nil_list_ = false;
};

enum class Omit { Never, WhenEmpty };

struct Field {
  std::string name;      // the record's field name; YAML writes it lower-cased
  std::string json_key;  // the key JSON writes
  Value value;
  Omit omit = Omit::Never;
};

inline Value::Value(bool b) : v_(b) {}
template <std::integral T>
requires(!std::same_as<T, bool>) Value::Value(T n) {
  if constexpr (std::is_signed_v<T>) {
    v_ = static_cast<int64_t>(n);
  } else {
    v_ = static_cast<uint64_t>(n);
  }
}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}

// How JSON is written beyond the common layout.
struct JsonOptions {
  // '<', '>' and '&' written as \u003c, \u003e, \u0026, so the text is safe
  // to embed in HTML.
  bool escape_html = false;
  // A double with an integral value below 1e21 written without a fraction
  // ("3", not "3.0").
  bool integral_doubles_bare = false;
  // All on one line, without blanks between the tokens, as a line of a
  // stream of documents.
  bool one_line = false;
};

// JSON with two-space indentation (or one line), no trailing newline.
std::string to_json(const Value& value, const JsonOptions& options = {});

// How record fields are named in YAML.
enum class YamlKeys {
  FieldNames,  // the field's name in lower case ("startedat")
  JsonKeys,    // the field's JSON key ("started_at"), as the JSON form names it
};
// YAML, block style, ending in a newline.
std::string to_yaml(const Value& value, YamlKeys keys = YamlKeys::FieldNames);

}  // namespace rz
