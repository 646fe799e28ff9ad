#pragma once
// YAML helpers shared by every reader and writer of configuration files.
//
// Types: a scalar's type is decided the way YAML 1.2's core schema resolves
// it. A plain scalar read from a file keeps its text and so its type ("5" is
// an integer, "true" a boolean, "abc" text); a quoted one is text. Values
// put into a document by code must be built with text(), integer(),
// boolean() or real(): a bare YAML::Node("12345") cannot be told apart from
// an integer and would be written unquoted.
//
// Writing: emit() writes block style with the keys of every mapping sorted,
// quotes text that would otherwise read back as a number, boolean or null,
// and keeps sequences, nested mappings and unknown tags as they were.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz::yaml {

enum class Kind { Absent, Null, Bool, Int, Float, Text, Sequence, Map };

// The resolved type of `node` (Absent for an undefined node).
Kind kind_of(const YAML::Node& node);

// Scalars whose type is fixed whatever their text looks like.
YAML::Node text(std::string_view value);
YAML::Node integer(int64_t value);
YAML::Node boolean(bool value);
YAML::Node real(double value);
// An empty mapping (a fresh YAML::Node is null, not a mapping).
YAML::Node mapping();

// Typed lookups in a mapping. A missing key, a `map` that is not a mapping,
// or a value of another type gives nullopt: readers treat a value of an
// unexpected type as absent.
std::optional<std::string> get_text(const YAML::Node& map, std::string_view key);
std::optional<int64_t> get_int(const YAML::Node& map, std::string_view key);
// An integer or a floating-point value, as a double.
std::optional<double> get_number(const YAML::Node& map, std::string_view key);
std::optional<bool> get_bool(const YAML::Node& map, std::string_view key);
// The mapping stored under `key`, or an undefined node when there is none
// (or the value is not a mapping). Never modifies `map`.
YAML::Node get_map(const YAML::Node& map, std::string_view key);

bool is_map(const YAML::Node& node);

// Serialises `doc`: block style, sorted keys at every level, a trailing
// newline. An empty mapping is written as "{}\n".
std::string emit(const YAML::Node& doc);

// How a text parsed as a document of one top-level mapping.
enum class ParseState {
  Ok,          // a mapping (possibly empty: "{}")
  Empty,       // no content, or a null document ("", "---", "~")
  NotMapping,  // valid YAML whose top level is a scalar or a sequence
  Invalid,     // not YAML
};
struct Parsed {
  YAML::Node root;  // always a mapping; empty unless state is Ok
  ParseState state;
};
// Never throws.
Parsed parse_mapping(std::string_view text);

}  // namespace rz::yaml
