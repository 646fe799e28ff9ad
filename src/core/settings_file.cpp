#include "core/settings_file.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

// toml++ is used header-only: its implementation is compiled here, so the
// program loads no extra shared object at start-up.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "core/files.h"
#include "core/yaml_util.h"

namespace rz::settings_file {
namespace {

// A text scalar that reads back as text whatever it looks like.
YAML::Node tagged_text(std::string value) {
  YAML::Node text(std::move(value));
  text.SetTag("!");
  return text;
}

// A JSON value as the YAML node a YAML reader would make of it.
YAML::Node from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, value] : j.items()) map[key] = from_json(value);
      return map;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& value : j) seq.push_back(from_json(value));
      return seq;
    }
    case nlohmann::json::value_t::string:
      return tagged_text(j.get<std::string>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    default:
      return YAML::Node(j.dump());
  }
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

YAML::Node from_toml(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    YAML::Node map(YAML::NodeType::Map);
    for (const auto& [key, value] : *t) map[std::string(key.str())] = from_toml(value);
    return map;
  }
  if (const auto* a = n.as_array()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& value : *a) seq.push_back(from_toml(value));
    return seq;
  }
  if (const auto* s = n.as_string()) return tagged_text(s->get());
  if (const auto* i = n.as_integer()) return YAML::Node(std::to_string(i->get()));
  if (const auto* f = n.as_floating_point()) return YAML::Node(float_text(f->get()));
  if (const auto* b = n.as_boolean()) return YAML::Node(b->get() ? "true" : "false");
  // Dates and times: their TOML text.
  std::ostringstream text;
  n.visit([&](const auto& v) { text << v; });
  return tagged_text(text.str());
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
  try {
    toml::table table = toml::parse(text);
    if (table.empty()) return {yaml::mapping(), State::Empty, ""};
    return {from_toml(table), State::Ok, ""};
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
  YAML::Node map = yaml::mapping();
  bool any = false;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));

    const auto bad = [&](const char* what) {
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
    map[std::string(key)] = tagged_text(std::move(value));
    any = true;
  }
  return {map, any ? State::Ok : State::Empty, ""};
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
      auto json = nlohmann::json::parse(text, nullptr, false);
      if (json.is_object()) return {from_json(json), State::Ok, ""};
      return from_yaml(text);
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

Result<Parsed> read(const std::string& path, Format format) {
  auto data = files::read_regular_file(path);
  if (!data) return data.error();
  return parse(*data, format);
}

}  // namespace rz::settings_file
