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

// The node's identity: equal for two handles of one node (an alias and its
// anchor), null for a handle to nothing. For walks that must visit a node once.
const void* node_id(const YAML::Node& node);

// Text that no YAML reader takes as it is, or whose meaning it would hide:
// a text::is_control_char character but tab and newline, U+FFFE or U+FFFF.
// `s` is valid UTF-8.
bool needs_escapes(std::string_view s);
// Writes `s` (valid UTF-8) as the next scalar: when needs_escapes, double-
// quoted with every character beyond ASCII and every control as a YAML
// escape (\x7F, \u202E), so the text is YAML whatever it holds and reads
// back as `s`; else double-quoted when `quote`, else as the emitter chooses.
void write_text(YAML::Emitter& e, const std::string& s, bool quote);

// Nodes nested deeper than this are not written (nor copied).
inline constexpr int kMaxNesting = 1000;

// The deepest nesting of mappings and sequences, the top level counted as
// one, that parse_mapping reads: the YAML library refuses deeper text. The
// readers of the other settings formats refuse deeper documents alike.
inline constexpr int kMaxReadNesting = 498;

// Serialises `doc`: block style, sorted keys at every level, one entry per
// key (the first, as readers take it), a trailing newline; an empty mapping
// is "{}\n". Nodes shared through aliases are written once, with an anchor,
// and aliased after, so the text is linear in the document's size even when
// the tree it stands for is not, and a cycle ends. Text is made valid UTF-8
// (invalid bytes become U+FFFD) and empty tags are dropped. Returns nullopt
// when the document nests deeper than kMaxNesting or the text would not read
// back as the same document.
// `indent` is the number of blanks per nesting level (2 to 9).
std::optional<std::string> emit_exact(const YAML::Node& doc, int indent = 2);

// The top-level scalars and the sections of scalars of `doc` (every key a
// tree or the shell reads), without anything nested deeper: a document that
// emit_exact refuses can still be written as this.
YAML::Node plain_sections(const YAML::Node& doc);

// emit_exact of `doc`, else of plain_sections(doc), else "{}\n".
std::string emit(const YAML::Node& doc, int indent = 2);

// A deep copy that keeps the sharing of the original (an alias stays an
// alias, a cycle stays a cycle), unlike YAML::Clone, which unfolds shared
// nodes and never ends on a cycle.
YAML::Node clone(const YAML::Node& node);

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
  bool more_documents = false;  // the text holds documents after the first
};
// Never throws.
Parsed parse_mapping(std::string_view text);

}  // namespace rz::yaml
