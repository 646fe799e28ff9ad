#pragma once
// One reader for settings files, whatever their format: YAML, JSON, TOML
// and dotenv lines, each turned into the one form every settings store
// reads, a YAML mapping. Texts stay texts ("123" in JSON, TOML or dotenv is
// not a number), numbers and booleans keep their type.
//
// Each tree accepts the formats its files come in; the compute tree reads
// YAML and JSON.
#include <yaml-cpp/yaml.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rz::settings_file {

enum class Format { Yaml, Json, Toml, Dotenv };

// The format a path's extension names: .yaml and .yml, .json, .toml, and
// .env and .dotenv (a file named ".env" too); nullopt for any other extension. A name
// without an extension gives `no_extension`.
std::optional<Format> format_for(std::string_view path, std::optional<Format> no_extension = Format::Yaml);

// The extension of the path's last component without the dot ("" when
// none).
std::string extension_of(std::string_view path);

// How a text parsed.
enum class State {
  Ok,          // a mapping (possibly empty)
  Empty,       // no content ("", a null YAML document, only comments)
  NotMapping,  // valid, but its top level is not a mapping
  Invalid,     // not valid in its format
};
struct Parsed {
  YAML::Node root;  // always a mapping; empty unless state is Ok
  State state;
  std::string detail;  // for Invalid: what is wrong and where, when the parser says
};

// Parses `text` in `format`. JSON is read by a JSON reader first (a YAML
// reader refuses some valid JSON); what it refuses is read as YAML. A
// document nested deeper than yaml::kMaxReadNesting is Invalid in every
// format, and so is TOML text that toml_screen refuses. Linear in the size
// of the text; never throws.
Parsed parse(std::string_view text, Format format);

// Reads `path` (through files::read_regular_file) and parses it in
// `format`. The error is the read's (with the OS text). A file whose stamp
// (files::Stamp) is that of an earlier read, with no write of this process
// in between, is not read again. Thread-safe.
Result<Parsed> read(const std::string& path, Format format);

}  // namespace rz::settings_file
