#pragma once
// A layered store of named settings, one instance per command tree. A lookup
// of key K takes the first source that holds a value:
//   1. a value set by the program (set());
//   2. the bound flag, only when it was given on this command line (an empty
//      value given counts);
//   3. the environment: the automatic variable PREFIX_K (upper case) when the
//      store has a prefix, then K's explicitly bound variables in the order
//      bound; an unset or empty variable is absent;
//   4. the configuration file: top-level key K, or "section.key" for a key
//      inside a section; keys match without regard to case; an empty text
//      counts as set, a YAML null as absent;
//   5. the default.
// The store only answers lookups. Which keys fall back to which (a top-level
// key before its "global." twin, a tree's own section, ...) is each tree's
// policy, stated in the tree's own code.
//
// Keys are case-insensitive throughout. Not thread-safe: used from the thread
// that runs the command.
#include <yaml-cpp/yaml.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/settings_file.h"

namespace rz {

class SettingsStore {
 public:
  enum class Source { Override, Flag, Env, File, Default };
  // How the value was typed where it came from: file values keep their YAML
  // type, everything else is text except typed defaults.
  enum class Type { Text, Bool, Int, Float, Map, Sequence };

  struct Value {
    std::string text;  // the scalar's text; empty for a map or sequence
    Type type = Type::Text;
    Source source = Source::Default;
  };

  // `env_prefix` names the automatic variables ("FURNEL" looks up
  // FURNEL_TOKEN for "token"); empty turns automatic lookups off.
  explicit SettingsStore(std::string env_prefix = "");

  // --- bindings (made once, when the tree is built) ---

  // Returns the flag's text when it was given on this command line.
  using FlagProbe = std::function<std::optional<std::string>()>;
  void bind_flag(std::string_view key, FlagProbe probe);
  // Any flag type with changed() and value_text() (the command library's Flag).
  template <class FlagT>
  void bind_flag(std::string_view key, const FlagT* flag) {
    bind_flag(key, [flag]() -> std::optional<std::string> {
      if (flag == nullptr || !flag->changed()) return std::nullopt;
      return flag->value_text();
    });
  }
  // Replaces K's explicit variables (so binding again is harmless).
  void bind_env(std::string_view key, std::vector<std::string> variables);
  void set_default(std::string_view key, std::string value);
  void set_default(std::string_view key, bool value);

  // --- per run ---

  // A program-set value; wins over every other source until reset().
  void set(std::string_view key, std::string value);

  // The file formats the tree reads, in search order (default YAML, then
  // JSON). Set once, when the tree is built.
  void set_formats(std::vector<settings_file::Format> formats) { formats_ = std::move(formats); }

  // The file: either a named file (read in the format its extension names,
  // which must be one of the formats; anything else is "unsupported config
  // type") or a search along directories for `<name>` with the formats'
  // extensions (.yaml, .yml, .json, .toml, .env) in order, then with none.
  // A file found without an extension is read as YAML. The first directory
  // holding such a file wins, even when it does not parse.
  void set_config_file(std::string path);
  void add_config_path(std::string dir);   // a directory already on the path is skipped
  void set_config_name(std::string name);  // default "config"
  const std::vector<std::string>& config_paths() const { return search_; }

  // Finds and reads the file. On any failure (nothing found, unreadable, not
  // a mapping) the document stays empty and the error says why; the path of
  // the file that was chosen is kept either way.
  Status read_config();
  const std::string& config_file_used() const { return used_file_; }
  // The document as read (original key case), an empty mapping when none.
  const YAML::Node& document() const { return document_; }

  // Forgets everything of one run: program-set values, the file setting, the
  // search path and the document read. Bindings and defaults stay.
  void reset();

  // --- lookups ---

  std::optional<Value> lookup(std::string_view key) const;
  bool is_set(std::string_view key) const { return lookup(key).has_value(); }
  // The value's text, or "" when unset.
  std::string get_string(std::string_view key) const;
  // Text by parse_bool; a number from the file is true when non-zero.
  bool get_bool(std::string_view key) const;

  // "1", "t", "T", "TRUE", "true", "True" are true; everything else false.
  static bool parse_bool(std::string_view text);

 private:
  std::optional<Value> lookup_file(std::string_view key) const;
  std::vector<std::string> search_extensions() const;

  std::string prefix_;
  std::map<std::string, FlagProbe> flags_;
  std::map<std::string, std::vector<std::string>> env_;
  std::map<std::string, Value> defaults_;
  std::map<std::string, std::string> overrides_;

  std::vector<settings_file::Format> formats_{settings_file::Format::Yaml, settings_file::Format::Json};
  std::string config_file_;
  std::string config_name_ = "config";
  std::vector<std::string> search_;
  std::string used_file_;
  YAML::Node document_;
};

}  // namespace rz
