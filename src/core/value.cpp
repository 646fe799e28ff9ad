#include "core/value.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/text.h"
#include "core/yaml_util.h"

namespace rz {
namespace {

using Json = nlohmann::ordered_json;

// The library writes every scalar (escapes, replacement of invalid UTF-8,
// the shortest double), so the layout below is all that is ours.
std::string scalar_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Text of printable ASCII without a quote or backslash is written as it is
// (what the library writes for it too); anything else the library escapes.
void write_text(std::string& out, const std::string& s) {
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += scalar_json(s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void write_json(std::string& out, const Value& v, const JsonOptions& o, int depth);

// Members or elements between `open` and `close`, laid out as the library
// lays out its own dump: one per line, indented two blanks a level, or all
// on one line without blanks; an empty one is written "{}" or "[]".
template <class Each>
void write_container(std::string& out, char open, char close, size_t count, int depth, const JsonOptions& o,
                     Each each) {
  out += open;
  if (count == 0) {
    out += close;
    return;
  }
  const std::string inner = o.one_line ? "" : "\n" + std::string(2 * (depth + 1), ' ');
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += inner;
    each(i);
  }
  if (!o.one_line) out += "\n" + std::string(2 * depth, ' ');
  out += close;
}

void write_member(std::string& out, const std::string& key, const Value& v, const JsonOptions& o, int depth) {
  write_text(out, key);
  out += o.one_line ? ":" : ": ";
  write_json(out, v, o, depth + 1);
}

void write_json(std::string& out, const Value& v, const JsonOptions& o, int depth) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::Uint:
      out += std::to_string(v.as_uint());
      return;
    case Value::Kind::Double: {
      const double d = v.as_double();
      if (o.integral_doubles_bare && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) {
        out += std::to_string(static_cast<int64_t>(d));
      } else {
        out += scalar_json(d);
      }
      return;
    }
    case Value::Kind::Number:
      out += v.number_literal();
      return;
    case Value::Kind::String:
      write_text(out, v.as_string());
      return;
    case Value::Kind::List: {
      if (v.is_nil_list()) {
        out += "null";
        return;
      }
      const auto& items = v.items();
      write_container(out, '[', ']', items.size(), depth, o,
                      [&](size_t i) { write_json(out, items[i], o, depth + 1); });
      return;
    }
    case Value::Kind::Map: {
      const auto& entries = v.entries();
      write_container(out, '{', '}', entries.size(), depth, o,
                      [&](size_t i) { write_member(out, entries[i].first, entries[i].second, o, depth); });
      return;
    }
    case Value::Kind::Record: {
      std::vector<const Field*> shown;
      for (const auto& f : v.fields()) {
        if (f.omit == Omit::WhenEmpty && f.value.is_empty()) continue;
        shown.push_back(&f);
      }
      write_container(out, '{', '}', shown.size(), depth, o,
                      [&](size_t i) { write_member(out, shown[i]->json_key, shown[i]->value, o, depth); });
      return;
    }
  }
}

// "YYYY-M-D" at the start, then the end or a time separator: YAML 1.1
// reads such a plain scalar as a timestamp.
bool starts_like_timestamp(const std::string& s) {
  auto digits = [&](size_t& i, size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++n;
    return n >= min;
  };
  size_t i = 0;
  if (!digits(i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(i, 1, 2)) return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// Plain scalars that a YAML reader would take for something other than text
// (null, booleans of YAML 1.1 and 1.2, numbers, timestamps) are quoted.
//
// This is one of two quoting rules, on purpose. Printed YAML is read by
// scripts with any YAML reader, old ones included, so it quotes every word
// some reader takes for another type (y, n, 1:30, 0o17, ...). The settings
// files (rz::yaml::emit in core/yaml_util.cpp) quote only what the core
// schema and YAML 1.1 booleans would retype, so a rewrite of a person's file
// leaves their plain scalars as they wrote them.
bool needs_quotes(const std::string& s) {
  if (starts_like_timestamp(s)) return true;
  // Only short texts can be such words or numbers; the length bound also
  // keeps the regular expression away from long log texts.
  constexpr size_t kLongest = 64;
  if (s.size() > kLongest) return s.find_first_not_of("0123456789+-._eE") == std::string::npos;
  static const std::regex kAmbiguous(
      "|~|null|Null|NULL|true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF"
      "|[-+]?([0-9][0-9_]*)?\\.?[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0[bB][01_]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]+(:[0-5]?[0-9])+(\\.[0-9_]*)?");
  return std::regex_match(s, kAmbiguous);
}

void emit_text(YAML::Emitter& out, std::string_view raw) {
  const std::string s = text::sanitize_utf8(raw);
  yaml::write_text(out, s, needs_quotes(s));
}

std::string format_double(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d);
  return std::string(buf, res.ptr);
}

void emit_yaml(YAML::Emitter& out, const Value& v, YamlKeys keys) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out << YAML::Null;
      break;
    case Value::Kind::Bool:
      out << v.as_bool();
      break;
    case Value::Kind::Int:
      out << std::to_string(v.as_int());
      break;
    case Value::Kind::Uint:
      out << std::to_string(v.as_uint());
      break;
    case Value::Kind::Double:
      out << format_double(v.as_double());
      break;
    case Value::Kind::Number:
      out << v.number_literal();
      break;
    case Value::Kind::String:
      emit_text(out, v.as_string());
      break;
    case Value::Kind::List:
      // An empty list stays on its key's line ("key: []").
      if (v.items().empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : v.items()) emit_yaml(out, item, keys);
      out << YAML::EndSeq;
      break;
    case Value::Kind::Map:
      if (v.entries().empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.entries()) {
        out << YAML::Key;
        emit_text(out, key);
        out << YAML::Value;
        emit_yaml(out, item, keys);
      }
      out << YAML::EndMap;
      break;
    case Value::Kind::Record:
      out << YAML::BeginMap;
      for (const auto& f : v.fields()) {
        out << YAML::Key;
        emit_text(out, keys == YamlKeys::JsonKeys ? f.json_key : text::to_lower(f.name));
        out << YAML::Value;
        emit_yaml(out, f.value, keys);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Value::Value(float f) {
  if (!std::isfinite(f)) {
    v_ = static_cast<double>(f);
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf) - 1, f);
  *res.ptr = '\0';
  v_ = std::strtod(buf, nullptr);
}

Value Value::list() { return list(Items{}); }

Value Value::list(Items items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

Value Value::nil_list() { return nil_list(Items{}); }

Value Value::nil_list(Items items) {
  Value v = list(std::move(items));
  v.nil_list_ = true;
  return v;
}

Value Value::map(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value v;
  v.v_ = Entries{};
  for (const auto& [key, item] : entries) v.set(key, item);
  return v;
}

Value Value::record(Fields fields) {
  Value v;
  v.v_ = std::move(fields);
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.v_ = NumberLiteral{std::move(literal)};
  return v;
}

bool Value::is_empty() const {
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return !as_bool();
    case Kind::Int:
      return as_int() == 0;
    case Kind::Uint:
      return as_uint() == 0;
    case Kind::Double:
      return as_double() == 0.0;
    case Kind::Number:
      return std::strtod(number_literal().c_str(), nullptr) == 0.0;
    case Kind::String:
      return as_string().empty();
    case Kind::List:
      return items().empty();
    case Kind::Map:
      return entries().empty();
    case Kind::Record:
      return false;
  }
  return false;
}

Value& Value::push_back(Value item) {
  if (is_null()) v_ = Items{};
  std::get<Items>(v_).push_back(std::move(item));
  return *this;
}

Value& Value::set(std::string key, Value value) {
  if (is_null()) v_ = Entries{};
  auto& entries = std::get<Entries>(v_);
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it != entries.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    entries.emplace(it, std::move(key), std::move(value));
  }
  return *this;
}

Value& Value::add(Field field) {
  if (is_null()) v_ = Fields{};
  std::get<Fields>(v_).push_back(std::move(field));
  return *this;
}

std::string to_json(const Value& value, const JsonOptions& options) {
  std::string text;
  write_json(text, value, options, 0);
  if (!options.escape_html) return text;
  // These bytes only ever occur inside strings (keys or values), so
  // replacing them in the finished text escapes exactly those.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string to_yaml(const Value& value, YamlKeys keys) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  out.SetIndent(2);
  emit_yaml(out, value, keys);
  std::string s = out.c_str();
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

}  // namespace rz
