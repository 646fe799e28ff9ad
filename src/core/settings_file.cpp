#include "core/settings_file.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

// Fuzzing and sanitized builds check the TOML library's own assertions,
// which other builds hand to the optimiser as assumptions.
#ifdef RZ_TOML_ASSERTS
#undef NDEBUG
#include <cassert>
#endif
// toml++ is used header-only: its implementation is compiled here, so the
// program loads no extra shared object at start-up.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "core/file_stamp.h"
#include "core/files.h"
#include "core/read_limits.h"
#include "core/toml_screen.h"
#include "core/yaml_util.h"

namespace rz::settings_file {
namespace {

// A text scalar that reads back as text whatever it looks like.
YAML::Node tagged_text(std::string value) {
  YAML::Node text(std::move(value));
  text.SetTag("!");
  return text;
}

// Documents are built top-down: a container joins its parent before it is
// filled, so each node is merged into the document's node store once, and
// keys are appended without the search that assignment by key makes (the
// keys of a parsed JSON object or TOML table are already unique). Both keep
// reading linear in the size of the document.

// A JSON scalar as the YAML node a YAML reader would make of it.
YAML::Node json_scalar(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return tagged_text(j.get<std::string>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    default:
      return YAML::Node(j.dump());
  }
}

// Adds the members of the JSON object or array `j` to `into`, which sits
// `depth` levels deep. False when a member nests beyond kMaxReadNesting.
bool fill_from_json(YAML::Node into, const nlohmann::json& j, int depth) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& value = *it;
    const bool nested = value.is_structured();
    if (nested && depth >= yaml::kMaxReadNesting) return false;
    YAML::Node node = nested ? YAML::Node(value.is_object() ? YAML::NodeType::Map : YAML::NodeType::Sequence)
                             : json_scalar(value);
    if (j.is_object()) {
      into.force_insert(it.key(), node);
    } else {
      into.push_back(node);
    }
    if (nested && !fill_from_json(node, value, depth + 1)) return false;
  }
  return true;
}

// A TOML float in a form YAML resolves as a float ("2.0", not "2").
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// A TOML value that is neither a table nor an array.
YAML::Node toml_scalar(const toml::node& n) {
  if (const auto* s = n.as_string()) return tagged_text(s->get());
  if (const auto* i = n.as_integer()) return YAML::Node(std::to_string(i->get()));
  if (const auto* f = n.as_floating_point()) return YAML::Node(float_text(f->get()));
  if (const auto* b = n.as_boolean()) return YAML::Node(b->get() ? "true" : "false");
  // Dates and times: their TOML text.
  std::ostringstream text;
  n.visit([&](const auto& v) { text << v; });
  return tagged_text(text.str());
}

bool fill_from_toml(YAML::Node into, const toml::node& n, int depth);

// Adds `value` to the mapping `into` under `key`, or to the end of the
// sequence `into` when `key` is null.
bool add_toml(YAML::Node& into, const std::string* key, const toml::node& value, int depth) {
  const bool nested = value.is_table() || value.is_array();
  if (nested && depth >= yaml::kMaxReadNesting) return false;
  YAML::Node node = nested ? YAML::Node(value.is_table() ? YAML::NodeType::Map : YAML::NodeType::Sequence)
                           : toml_scalar(value);
  if (key != nullptr) {
    into.force_insert(*key, node);
  } else {
    into.push_back(node);
  }
  return !nested || fill_from_toml(node, value, depth + 1);
}

// Adds the members of the TOML table or array `n` to `into`, which sits
// `depth` levels deep. False when a member nests beyond kMaxReadNesting.
bool fill_from_toml(YAML::Node into, const toml::node& n, int depth) {
  if (const auto* t = n.as_table()) {
    for (const auto& [key, value] : *t) {
      const std::string name(key.str());
      if (!add_toml(into, &name, value, depth)) return false;
    }
  } else if (const auto* a = n.as_array()) {
    for (const auto& value : *a) {
      if (!add_toml(into, nullptr, value, depth)) return false;
    }
  }
  return true;
}

std::string too_deep() { return "nested deeper than " + std::to_string(yaml::kMaxReadNesting) + " levels"; }
std::string too_many() { return "more than " + std::to_string(kMaxReadNodes) + " keys and values"; }

// Counts the keys and values of a JSON text without building them, and
// stops past kMaxReadNodes.
class JsonCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool too_many() const { return count_ > kMaxReadNodes; }

  bool null() override { return add(); }
  bool boolean(bool) override { return add(); }
  bool number_integer(number_integer_t) override { return add(); }
  bool number_unsigned(number_unsigned_t) override { return add(); }
  bool number_float(number_float_t, const string_t&) override { return add(); }
  bool string(string_t&) override { return add(); }
  bool binary(binary_t&) override { return add(); }
  bool start_object(std::size_t) override { return add(); }
  bool key(string_t&) override { return add(); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return add(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add() { return ++count_ <= kMaxReadNodes; }
  size_t count_ = 0;
};

// Every key and value of JSON text takes a byte at least, so only a longer
// text can hold too many.
bool json_too_large(std::string_view text) {
  if (text.size() <= kMaxReadNodes) return false;
  JsonCounter counter;
  nlohmann::json::sax_parse(text, &counter);
  return counter.too_many();
}

Parsed invalid(std::string detail) { return {yaml::mapping(), State::Invalid, std::move(detail)}; }

Parsed from_yaml(std::string_view text) {
  auto p = yaml::parse_mapping(text);
  switch (p.state) {
    case yaml::ParseState::Ok:
      return {p.root, State::Ok, ""};
    case yaml::ParseState::Empty:
      return {yaml::mapping(), State::Empty, ""};
    case yaml::ParseState::NotMapping:
      return {yaml::mapping(), State::NotMapping, ""};
    case yaml::ParseState::Invalid:
      break;
  }
  return invalid("");
}

Parsed from_toml_text(std::string_view text) {
  const toml_screen::Screened screened = toml_screen::screen(text, yaml::kMaxReadNesting, kMaxReadNodes);
  if (!screened.error.empty()) return invalid(screened.error);
  try {
    toml::table table = toml::parse(screened.text ? std::string_view(*screened.text) : text);
    if (table.empty()) return {yaml::mapping(), State::Empty, ""};
    YAML::Node root = yaml::mapping();
    if (!fill_from_toml(root, table, 1)) return invalid(too_deep());
    return {root, State::Ok, ""};
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return invalid("line " + std::to_string(where.line) + ": " + std::string(e.description()));
  }
}

bool is_key_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && ((c >= '0' && c <= '9') || c == '.' || c == '-');
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lines of KEY=VALUE: blank lines and '#' comments skipped, an optional
// "export " before the key; a value in double quotes takes the escapes n, t,
// r, quote and backslash after a backslash, one in single quotes is
// literal, an unquoted one ends at " #".
Parsed from_dotenv(std::string_view text) {
  // A later line of a key replaces its value in place; keys are gathered
  // first so that each is looked up in a hash table, not in the mapping.
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, size_t> index;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));

    const auto bad = [&](const std::string& what) {
      return invalid("line " + std::to_string(line_no) + ": " + what);
    };
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad("expected KEY=VALUE");
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return bad("empty key");
    for (size_t i = 0; i < key.size(); ++i) {
      if (!is_key_char(key[i], i == 0)) return bad("invalid key");
    }

    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char quote = rest.front();
      size_t i = 1;
      for (; i < rest.size() && rest[i] != quote; ++i) {
        char c = rest[i];
        if (quote == '"' && c == '\\' && i + 1 < rest.size()) {
          const char e = rest[++i];
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          if (e != 'n' && e != 't' && e != 'r' && e != '"' && e != '\\') value.push_back('\\');
        }
        value.push_back(c);
      }
      if (i >= rest.size()) return bad("unterminated quoted value");
      const std::string_view after = trim(rest.substr(i + 1));
      if (!after.empty() && after.front() != '#') return bad("text after the quoted value");
    } else {
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '#' && i > 0 && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
          rest = trim(rest.substr(0, i));
          break;
        }
      }
      value = std::string(rest);
    }
    auto [it, added] = index.try_emplace(std::string(key), entries.size());
    // The top-level mapping, then a key and a value per entry.
    if (added && 1 + 2 * (entries.size() + 1) > kMaxReadNodes) return bad(too_many());
    if (added) {
      entries.emplace_back(it->first, std::move(value));
    } else {
      entries[it->second].second = std::move(value);
    }
  }
  if (entries.empty()) return {yaml::mapping(), State::Empty, ""};
  YAML::Node map = yaml::mapping();
  for (auto& [key, value] : entries) map.force_insert(key, tagged_text(std::move(value)));
  return {map, State::Ok, ""};
}

}  // namespace

std::string extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot + 1));
}

std::optional<Format> format_for(std::string_view path, std::optional<Format> no_extension) {
  const std::string ext = extension_of(path);
  if (ext.empty()) return no_extension;
  if (ext == "yaml" || ext == "yml") return Format::Yaml;
  if (ext == "json") return Format::Json;
  if (ext == "toml") return Format::Toml;
  if (ext == "env" || ext == "dotenv") return Format::Dotenv;
  return std::nullopt;
}

Parsed parse(std::string_view text, Format format) {
  switch (format) {
    case Format::Json: {
      if (json_too_large(text)) return invalid(too_many());
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (!json.is_object()) return from_yaml(text);
      YAML::Node root = yaml::mapping();
      if (!fill_from_json(root, json, 1)) return invalid(too_deep());
      return {root, State::Ok, ""};
    }
    case Format::Toml:
      return from_toml_text(text);
    case Format::Dotenv:
      return from_dotenv(text);
    case Format::Yaml:
      break;
  }
  return from_yaml(text);
}

namespace {

// Nodes are handles: a caller that edits what it got must not edit what is
// kept.
Parsed copy_of(const Parsed& p) { return Parsed{YAML::Clone(p.root), p.state, p.detail}; }

// Files read before: a long-lived process (the MCP server) reads the same
// few files before every command, and mostly they have not changed since.
// Never destroyed: readers may run while the process ends.
files::KeptReads<Parsed>& kept_reads() {
  static auto* kept = new files::KeptReads<Parsed>(copy_of);
  return *kept;
}

}  // namespace

Result<Parsed> read(const std::string& path, Format format) {
  const uint64_t writes = files::write_count();
  const std::optional<files::Stamp> stamp = files::stamp_of(path);
  const std::string key = path + '\0' + std::to_string(static_cast<int>(format));
  if (stamp) {
    if (auto kept = kept_reads().find(key, *stamp, writes)) return std::move(*kept);
  }
  auto data = files::read_regular_file(path);
  if (!data) return data.error();
  Parsed parsed = parse(*data, format);
  if (stamp) kept_reads().keep(key, *stamp, writes, parsed);
  return parsed;
}

}  // namespace rz::settings_file
