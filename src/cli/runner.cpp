#include "cli/runner.h"

#include <algorithm>
#include <set>

#include "cli/value_text.h"

namespace rz::cli {
namespace {

std::vector<std::function<void()>>& initializers() {
  static std::vector<std::function<void()>> list;
  return list;
}

}  // namespace

void on_initialize(std::function<void()> fn) { initializers().push_back(std::move(fn)); }
void clear_initializers() { initializers().clear(); }

// Whether the flag word `arg` (given without "=") takes the next word as its
// value; an unknown flag is assumed to.
bool Runner::takes_value(const Command& cmd, const std::string& arg) {
  const Flag* f = nullptr;
  if (arg.rfind("--", 0) == 0) {
    f = cmd.lookup_flag(std::string_view(arg).substr(2));
  } else {
    f = cmd.lookup_short(arg[1]);
  }
  return !f || f->type() != FlagType::Bool;
}

// The non-flag words of `args`, skipping the values of flags that take one.
Args Runner::strip_flags(const Args& args, const Command& cmd) {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string::npos;
    const bool long_with_value = s.rfind("--", 0) == 0 && !has_eq && takes_value(cmd, s);
    const bool short_with_value =
        !long_with_value && s.size() == 2 && s[0] == '-' && !has_eq && takes_value(cmd, s);
    if (long_with_value || short_with_value) {
      if (i + 2 >= args.size()) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first occurrence of the sub-command word `word`.
Args Runner::minus_first(const Args& args, const std::string& word, const Command& cmd) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string::npos;
    if (s.rfind("--", 0) == 0 && !has_eq && takes_value(cmd, s)) {
      ++i;
      continue;
    }
    if (s.size() == 2 && s[0] == '-' && !has_eq && takes_value(cmd, s)) {
      ++i;
      continue;
    }
    if (s.empty() || s[0] != '-') {
      if (s == word) {
        Args out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
        out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return out;
      }
    }
  }
  return args;
}

Runner::Found Runner::find(Command& root, const Args& args) {
  Command* cmd = &root;
  Args rest = args;
  while (true) {
    const Args words = strip_flags(rest, *cmd);
    if (words.empty()) break;
    Command* next = cmd->find_child(words[0]);
    if (!next) break;
    rest = minus_first(rest, words[0], *cmd);
    cmd = next;
  }
  // The top root takes no stray words when it has sub-commands: a mistyped
  // command name must not run the root.
  if (!cmd->args && !cmd->listed().empty() && !cmd->parent()) {
    const Args words = strip_flags(rest, *cmd);
    if (!words.empty()) {
      return {cmd, rest,
              Error("unknown command " + value_text::quote(words[0]) + " for " +
                    value_text::quote(cmd->command_path()))};
    }
  }
  return {cmd, rest, std::nullopt};
}

namespace {

// A single byte quoted as a character: in single quotes, a byte of 0x80
// and above taken as the code point of that value.
std::string rune_quote(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x80) {
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    const std::string q = value_text::quote(utf8);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  const std::string q = value_text::quote(std::string(1, ch));
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string flag_display_name(const Flag& f) {
  if (f.shorthand()) return std::string("-") + f.shorthand() + ", --" + f.name();
  return "--" + f.name();
}

Status set_flag(Flag& f, const std::string& value) {
  if (auto e = f.set(value)) {
    return Error("invalid argument " + value_text::quote(value) + " for " +
                 value_text::quote(flag_display_name(f)) + " flag: " + e->text());
  }
  return std::nullopt;
}

}  // namespace

Result<Args> Runner::parse_flags(Command& cmd, const Args& args) {
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      const size_t eq = name.find('=');
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = cmd.lookup_flag(name);
      if (!f) return Error("unknown flag: --" + name);
      if (!value) {
        if (f->type() == FlagType::Bool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error("flag needs an argument: " + s);
        }
      }
      if (auto e = set_flag(*f, *value)) return *e;
      continue;
    }
    // One or more letters: "-v", "-abc", "-ovalue", "-o=value", "-o value".
    const std::string all = s.substr(1);
    std::string_view shorts(all);
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* f = cmd.lookup_short(c);
      if (!f) return Error("unknown shorthand flag: " + rune_quote(c) + " in -" + all);
      std::string value;
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        shorts = {};
      } else if (f->type() == FlagType::Bool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        shorts = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorts = {};
      } else {
        return Error("flag needs an argument: " + rune_quote(c) + " in -" + all);
      }
      if (auto e = set_flag(*f, value)) return *e;
    }
  }
  return positional;
}

// A mark counts on the command that ran and on the top root only: a tree
// mounted below the top root silences its own root's runs, not its
// descendants' (those set the marks themselves when they want them).
bool Runner::silenced(const Command& cmd, bool Command::*mark) { return cmd.*mark || cmd.root().*mark; }

Status Runner::run(Command& cmd, const Args& args) {
  if (cmd.is_deprecated()) {
    cmd.out()("Command " + value_text::quote(cmd.name()) + " is deprecated, " + cmd.deprecated + "\n");
  }
  // A --help left over from an earlier run of the same tree must not stick.
  cmd.help_flag().reset();
  auto parsed = parse_flags(cmd, args);
  if (!parsed) return parsed.error();
  const Flag* help = cmd.lookup_flag("help");
  if ((help && help->type() == FlagType::Bool && help->as_bool()) || !cmd.runnable()) {
    cmd.out()(cmd.help_text());
    return std::nullopt;
  }
  for (const auto& init : initializers()) init();

  std::vector<std::string> missing;
  std::set<std::string> checked;
  auto check_required = [&](const Flag* f) {
    if (checked.insert(f->name()).second && f->required() && !f->changed()) missing.push_back(f->name());
  };
  for (Flag* f : cmd.declared_flags()) check_required(f);
  for (Flag* f : cmd.inherited_flags()) check_required(f);
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "\"" : ", \"") + n + "\"";
    return Error("required flag(s) " + names + " not set");
  }

  const Args& positional = *parsed;
  if (cmd.args) {
    if (auto e = cmd.args(cmd, positional)) return e;
  }
  for (Command* p = &cmd; p; p = p->parent()) {
    if (p->persistent_pre_run) {
      if (auto e = p->persistent_pre_run(cmd, positional)) return e;
      break;
    }
  }
  return cmd.run(cmd, positional);
}

}  // namespace rz::cli
