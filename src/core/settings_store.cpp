/*
 * Resolves a setting by asking sources in a fixed order: program-set overrides, bound flag probes,
 * the environment, the parsed configuration file, then defaults. The first source that answers
 * wins. Bindings, defaults and overrides are keyed by lower-cased names, and lookup lower-cases
 * its key before consulting them. File values appear only after read_config succeeds; it takes the
 * named file or searches the directories with each format's extensions, then replaces document_
 * with the parsed root. lookup_file matches keys case-insensitively and follows dotted keys
 * through nested mappings, and get_bool judges numeric file values by being non-zero rather than
 * by parse_bool.
 */
#include "core/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/env.h"
#include "core/files.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "core/yaml_util.h"

namespace rz {
namespace {

using text::iequals;
using text::to_lower;
using text::to_upper;

// The entry of `map` whose key equals `key` without regard to case; the first
// one in document order when several do. None when there is no such entry
// (an undefined node would cost a document of its own on every miss).
std::optional<YAML::Node> find_key(const YAML::Node& map, std::string_view key) {
  // A scalar or sequence has no keys, so a dotted walk that reaches a leaf also ends here with
  // none, e.g. "list.x" where list is a sequence.
  if (!map.IsMap()) return std::nullopt;
  for (const auto& entry : map) {
    // A mapping or sequence used as a key can never equal a text key, so it is skipped.
    if (!entry.first.IsScalar()) continue;
    if (iequals(entry.first.Scalar(), key)) return entry.second;
  }
  return std::nullopt;
}

// A YAML 1.2 number's text ("0x1F", "0o17", "-2", ".inf", ".nan", "1e3")
// is non-zero; NaN counts as non-zero, as it compares unequal to zero.
bool number_is_nonzero(const std::string& text) {
  // Lower-casing lets "0X1F", ".INF" and "NaN" match the lower-case prefixes and words checked
  // below.
  std::string t = to_lower(text);
  // Underscores between digits ("0_1") are only for the eye.
  t.erase(std::remove(t.begin(), t.end(), '_'), t.end());
  // One leading sign cannot change whether the magnitude is zero, so "-0x10" is judged like
  // "0x10".
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
  // YAML spells infinity ".inf", which strtod does not read as a number, so every infinity and NaN
  // is caught here first.
  if (t.find("inf") != std::string::npos || t.find("nan") != std::string::npos) return true;
  // Only the digits after the prefix are read, in that base: "0b0" gives 0, false; "0x10" gives
  // 16, true.
  if (t.rfind("0b", 0) == 0) return std::strtoull(t.c_str() + 2, nullptr, 2) != 0;
  if (t.rfind("0o", 0) == 0) return std::strtoull(t.c_str() + 2, nullptr, 8) != 0;
  if (t.rfind("0x", 0) == 0) return std::strtoull(t.c_str() + 2, nullptr, 16) != 0;
  // Decimal integers and floats, exponents included: "0.0" is false, while "0.5" and "1e3" are
  // true. Text that strtod cannot read gives 0, false.
  return std::strtod(t.c_str(), nullptr) != 0.0;
}

// A failed stat, such as for a missing path, counts as not a directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any existing entry other than a directory qualifies, so a directory named config.yaml is passed
// over.
bool is_regular_or_other_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Starting with an empty mapping lets document() and lookups work before any read_config.
SettingsStore::SettingsStore(std::string env_prefix)
    : prefix_(std::move(env_prefix)), document_(yaml::mapping()) {}

// Binding the same key again replaces the earlier probe.
void SettingsStore::bind_flag(std::string_view key, FlagProbe probe) {
  flags_[to_lower(key)] = std::move(probe);
}

void SettingsStore::bind_env(std::string_view key, std::vector<std::string> variables) {
  env_[to_lower(key)] = std::move(variables);
}

void SettingsStore::set_default(std::string_view key, std::string value) {
  defaults_[to_lower(key)] = Value{std::move(value), Type::Text, Source::Default};
}

void SettingsStore::set_default(std::string_view key, bool value) {
  // Stored as the text "true" or "false" with Type::Bool, so get_string returns that text and
  // get_bool parses it with parse_bool.
  defaults_[to_lower(key)] = Value{value ? "true" : "false", Type::Bool, Source::Default};
}

void SettingsStore::set(std::string_view key, std::string value) {
  overrides_[to_lower(key)] = std::move(value);
}

void SettingsStore::set_config_file(std::string path) { config_file_ = std::move(path); }

// An exact duplicate string keeps its first position, so the search order follows first addition.
// Two spellings of one directory both stay.
void SettingsStore::add_config_path(std::string dir) {
  if (dir.empty()) return;
  if (std::find(search_.begin(), search_.end(), dir) == search_.end()) search_.push_back(std::move(dir));
}

void SettingsStore::set_config_name(std::string name) { config_name_ = std::move(name); }

// config_name_ and formats_ are left as they are, so a changed name survives reset.
void SettingsStore::reset() {
  overrides_.clear();
  config_file_.clear();
  search_.clear();
  used_file_.clear();
  document_.reset(yaml::mapping());
}

Status SettingsStore::read_config() {
  // Clearing first means a failed read never leaves the previous run's document or path behind.
  document_.reset(yaml::mapping());
  used_file_.clear();

  std::string path;
  if (!config_file_.empty()) {
    path = config_file_;
    // The path is recorded before the format check, so config_file_used names the file even when
    // it is refused.
    used_file_ = path;
    // The format is judged from the path alone, and a format not listed in formats_ is refused
    // without reading. For example, "a.toml" is refused under the default YAML and JSON formats.
    const auto format = settings_file::format_for(path, std::nullopt);
    if (!format || std::find(formats_.begin(), formats_.end(), *format) == formats_.end()) {
      return Error("unsupported config type \"" + settings_file::extension_of(path) + "\"");
    }
  } else {
    // Directories are tried in the order added, and within each the extensions in
    // search_extensions order. The first existing candidate ends both loops.
    for (const auto& dir : search_) {
      // A folder that is not there holds none of the names: one look at
      // it instead of one per name (a long-lived process asks every run).
      if (!is_directory(dir)) continue;
      for (const std::string& ext : search_extensions()) {
        std::string candidate = dir + "/" + config_name_ + ext;
        if (is_regular_or_other_file(candidate)) {
          path = candidate;
          break;
        }
      }
      if (!path.empty()) break;
    }
    // Nothing was found, so used_file_ stays empty.
    if (path.empty()) return Error("config file \"" + config_name_ + "\" not found");
    used_file_ = path;
  }

  // A found file without an extension is read as YAML.
  auto parsed =
      settings_file::read(path, settings_file::format_for(path).value_or(settings_file::Format::Yaml));
  // A read failure, such as a named file that does not exist, returns the reader's own error, and
  // document_ remains the empty mapping.
  if (!parsed) return parsed.error();
  // Only Ok replaces the document, and an empty file succeeds with no values. Because the first
  // found file ends the search, a broken one is an error here rather than a fall-through to later
  // directories.
  switch (parsed->state) {
    case settings_file::State::Ok:
      document_.reset(parsed->root);
      return {};
    case settings_file::State::Empty:
      return {};
    case settings_file::State::NotMapping:
      return Error(path + ": the top level is not a mapping");
    case settings_file::State::Invalid:
      break;
  }
  return Error(path + ": not valid YAML");
}

// Each format in formats_ adds its extensions in order, with YAML adding two. The defaults give
// .yaml, .yml, .json, then "".
std::vector<std::string> SettingsStore::search_extensions() const {
  std::vector<std::string> exts;
  for (auto f : formats_) {
    switch (f) {
      case settings_file::Format::Yaml:
        exts.insert(exts.end(), {".yaml", ".yml"});
        break;
      case settings_file::Format::Json:
        exts.push_back(".json");
        break;
      case settings_file::Format::Toml:
        exts.push_back(".toml");
        break;
      case settings_file::Format::Dotenv:
        exts.push_back(".env");
        break;
    }
  }
  // The empty extension, always last, tries the bare name, which read_config reads as YAML.
  exts.push_back("");
  return exts;
}

std::optional<SettingsStore::Value> SettingsStore::lookup_file(std::string_view key) const {
  // No file, or one that is not a mapping, holds no keys.
  if (!document_.IsMap()) return std::nullopt;
  // The whole key is tried first, so a top-level key that itself contains dots wins over a nested
  // path.
  std::optional<YAML::Node> found = find_key(document_, key);
  if (!found) {
    // "section.key" (any depth) names a key inside nested sections.
    auto dot = key.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // Nodes are handles into the document: rebind with reset(), never
    // assign (assignment would write into the document).
    YAML::Node cur;
    cur.reset(document_);
    std::string_view rest = key;
    // Each segment is matched in the current mapping; "nested.deeper.key" steps through nested,
    // then deeper, then key. A missing segment or a non-mapping on the way gives none.
    while (true) {
      dot = rest.find('.');
      std::optional<YAML::Node> next = find_key(cur, rest.substr(0, dot));
      if (!next) return std::nullopt;
      cur.reset(*next);
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    // found is rebuilt empty and then rebound, for the same handle reason as cur.
    found.emplace();
    found->reset(cur);
  }
  const YAML::Node& node = *found;
  Value v;
  v.source = Source::File;
  // Maps and sequences return early with empty text, so they count as set. Null counts as absent,
  // which lets the next source answer.
  switch (yaml::kind_of(node)) {
    case yaml::Kind::Absent:
    case yaml::Kind::Null:
      return std::nullopt;
    case yaml::Kind::Bool:
      v.type = Type::Bool;
      break;
    case yaml::Kind::Int:
      v.type = Type::Int;
      break;
    case yaml::Kind::Float:
      v.type = Type::Float;
      break;
    case yaml::Kind::Text:
      v.type = Type::Text;
      break;
    case yaml::Kind::Map:
      v.type = Type::Map;
      return v;
    case yaml::Kind::Sequence:
      v.type = Type::Sequence;
      return v;
  }
  v.text = node.Scalar();
  return v;
}

// The first source that yields returns, so an empty override or flag text still wins over every
// lower source.
std::optional<SettingsStore::Value> SettingsStore::lookup(std::string_view key_in) const {
  const std::string key = to_lower(key_in);

  if (auto it = overrides_.find(key); it != overrides_.end()) {
    return Value{it->second, Type::Text, Source::Override};
  }
  // A null probe is skipped, and a probe returning none means the flag was not given.
  if (auto it = flags_.find(key); it != flags_.end() && it->second) {
    if (auto given = it->second()) return Value{std::move(*given), Type::Text, Source::Flag};
  }
  if (!prefix_.empty()) {
    // With prefix "ZZT" and key "token" this reads ZZT_TOKEN.
    if (auto v = env::get(prefix_ + "_" + to_upper(key)))
      return Value{std::move(*v), Type::Text, Source::Env};
  }
  if (auto it = env_.find(key); it != env_.end()) {
    for (const auto& name : it->second) {
      if (auto v = env::get(name)) return Value{std::move(*v), Type::Text, Source::Env};
    }
  }
  if (auto v = lookup_file(key)) return v;
  // A default comes back with its stored type, so a bool default keeps Type::Bool.
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string SettingsStore::get_string(std::string_view key) const {
  auto v = lookup(key);
  // An unset key and an empty value both give "", and only lookup or is_set can tell them apart.
  return v ? v->text : std::string();
}

bool SettingsStore::get_bool(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return false;
  // Only file values are typed Int or Float. A number from the environment, such as "2", goes
  // through parse_bool and is false.
  if (v->type == Type::Int || v->type == Type::Float) return number_is_nonzero(v->text);
  return parse_bool(v->text);
}

// Any text that bool_word does not recognise counts as false.
bool SettingsStore::parse_bool(std::string_view t) { return text::bool_word(t).value_or(false); }

}  // namespace rz
