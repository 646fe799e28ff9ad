#pragma once
// Flags of the command library. A flag owns its value; the command's handler
// reads it through the FlagSet accessors. Every flag remembers its default
// and whether it was given on the command line, so a run of the tree can be
// repeated with a clean slate (reset()).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace rz::cli {

class Command;

enum class FlagType {
  String,
  Bool,
  Int,
  Int32,
  Int64,
  Uint,
  Uint32,
  Uint64,
  Float32,
  Duration,
  StringList,
  StringArray
};

using FlagValue = std::variant<std::string, bool, int64_t, uint64_t, float, std::chrono::nanoseconds,
                               std::vector<std::string>>;

class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, FlagValue default_value, std::string usage);
  ~Flag();
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // The command the flag belongs to; null for a flag outside any command.
  Command* owner() const { return owner_; }

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }  // '\0' when none
  const std::string& usage() const { return usage_; }
  FlagType type() const { return type_; }
  // The type word help shows: "string", "int" (also for int64),
  // "int32", "uint" (also for uint64), "uint32", "float32", "duration",
  // "strings", "stringArray"; empty for bool.
  std::string type_name() const;
  // The value type's own name: "int64", "uint64", "stringSlice", "bool"...
  std::string go_type() const;

  bool hidden() const { return hidden_; }
  bool required() const { return required_; }
  Flag& hide() {
    hidden_ = true;
    return *this;
  }
  Flag& require() {
    required_ = true;
    return *this;
  }

  // Given on the command line in this run.
  bool changed() const { return changed_; }

  // Parses `text` and stores it, marking the flag given. A string list splits
  // at commas, a string array takes the text whole; the first value given in
  // a run replaces the default list, later ones are appended. On failure the
  // value and the mark stay as they were and the error text is the reason
  // only (the parser adds `invalid argument "v" for ...`).
  Status set(std::string_view text);

  // Back to the default value, not given.
  void reset();

  // Resets every flag that was set since its last reset here and for which
  // `mine` holds. Only such flags can differ from their defaults, so a
  // repeated run of a large tree resets a handful of flags, not all of them.
  // Thread-safe; `mine` runs under a process-wide lock and must not set or
  // reset flags.
  static void reset_given(const std::function<bool(const Flag&)>& mine);

  // The current value and the default as text: a list as "[a,b]", a duration
  // as format_duration writes it ("1m30s", "0s"), a float in its shortest
  // form (%g without a fixed precision).
  std::string value_text() const;
  std::string default_text() const;
  // True when the default is its type's zero value (help then shows no
  // "(default ...)").
  bool default_is_zero() const;

  // Reading a flag as another type than its own is a programming error and
  // throws std::logic_error.
  const std::string& as_string() const;
  bool as_bool() const;
  int64_t as_int() const;    // Int, Int32 and Int64
  uint64_t as_uint() const;  // Uint, Uint32 and Uint64
  float as_float() const;
  std::chrono::nanoseconds as_duration() const;
  const std::vector<std::string>& as_list() const;  // StringList and StringArray

 private:
  std::string name_;
  char shorthand_;
  FlagType type_;
  FlagValue default_;
  FlagValue value_;
  std::string usage_;
  bool hidden_ = false;
  bool required_ = false;
  bool changed_ = false;
  void note_given();

  Command* owner_ = nullptr;
  bool listed_ = false;  // among the flags reset_given looks at; under its lock
  friend class FlagSet;
  friend class Command;
};

// An ordered set of flags (help lists them sorted by name). Adding a second
// flag with a name or letter already in the set throws std::logic_error: the
// tree is built wrong.
class FlagSet {
 public:
  // Flags added are owned by `owner` (see Flag::owner).
  explicit FlagSet(Command* owner = nullptr) : owner_(owner) {}

  Flag& add_string(const std::string& name, char shorthand, std::string def, std::string usage);
  Flag& add_bool(const std::string& name, char shorthand, bool def, std::string usage);
  Flag& add_int(const std::string& name, char shorthand, int def, std::string usage);
  Flag& add_int32(const std::string& name, char shorthand, int32_t def, std::string usage);
  Flag& add_int64(const std::string& name, char shorthand, int64_t def, std::string usage);
  Flag& add_uint(const std::string& name, char shorthand, unsigned def, std::string usage);
  Flag& add_uint32(const std::string& name, char shorthand, uint32_t def, std::string usage);
  Flag& add_uint64(const std::string& name, char shorthand, uint64_t def, std::string usage);
  Flag& add_float32(const std::string& name, char shorthand, float def, std::string usage);
  Flag& add_duration(const std::string& name, char shorthand, std::chrono::nanoseconds def,
                     std::string usage);
  Flag& add_string_list(const std::string& name, char shorthand, std::vector<std::string> def,
                        std::string usage);
  Flag& add_string_array(const std::string& name, char shorthand, std::vector<std::string> def,
                         std::string usage);

  Flag* find(std::string_view name) const;
  Flag* find_short(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }
  void reset_all();

 private:
  Flag& add(std::unique_ptr<Flag> flag);
  Command* owner_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Duration syntax: optional sign, then one or more <decimal><unit> terms
// (units ns us µs ms s m h, fractions allowed), or a lone "0".
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);
// Hours, minutes and seconds, or the largest fitting smaller unit below a
// second: "1h30m0s", "1.5s", "300ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace rz::cli
