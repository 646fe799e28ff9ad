#include "cli/command.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/gotext.h"
#include "cli/runner.h"
#include "core/output.h"
#include "core/text.h"

namespace rz::cli {
namespace {

std::vector<std::function<void()>>& initializers() {
  static std::vector<std::function<void()>> list;
  return list;
}

std::string arg_count_text(const char* fmt, int a, size_t b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, static_cast<int>(b));
  return buf;
}

}  // namespace

// ---- Argument checks ----

ArgCheck no_args() {
  return [](Command& cmd, const Args& args) -> Status {
    if (!args.empty()) {
      return Error("unknown command " + gotext::quote(args[0]) + " for " + gotext::quote(cmd.command_path()));
    }
    return std::nullopt;
  };
}

ArgCheck arbitrary_args() {
  return [](Command&, const Args&) -> Status { return std::nullopt; };
}

ArgCheck exact_args(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() != static_cast<size_t>(n))
      return Error(arg_count_text("accepts %d arg(s), received %d", n, args.size()));
    return std::nullopt;
  };
}

ArgCheck minimum_args(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() < static_cast<size_t>(n)) {
      return Error(arg_count_text("requires at least %d arg(s), only received %d", n, args.size()));
    }
    return std::nullopt;
  };
}

ArgCheck maximum_args(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (args.size() > static_cast<size_t>(n)) {
      return Error(arg_count_text("accepts at most %d arg(s), received %d", n, args.size()));
    }
    return std::nullopt;
  };
}

ArgCheck range_args(int min, int max) {
  return [min, max](Command&, const Args& args) -> Status {
    if (args.size() < static_cast<size_t>(min) || args.size() > static_cast<size_t>(max)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "accepts between %d and %d arg(s), received %d", min, max,
                    static_cast<int>(args.size()));
      return Error(buf);
    }
    return std::nullopt;
  };
}

void on_initialize(std::function<void()> fn) { initializers().push_back(std::move(fn)); }
void clear_initializers() { initializers().clear(); }

// ---- Tree ----

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::sorted_children() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

Command* Command::find_child(std::string_view name_or_alias) const {
  for (const auto& c : children_) {
    if (c->name() == name_or_alias) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->aliases) {
      if (a == name_or_alias) return c.get();
    }
  }
  return nullptr;
}

std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::command_path() const {
  if (parent_) return parent_->command_path() + " " + name();
  return name();
}

bool Command::is_available() const {
  if (hidden || is_deprecated() || library_help_) return false;
  return runnable() || has_available_subcommands();
}

bool Command::has_available_subcommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->is_available(); });
}

bool Command::is_additional_help_topic() const {
  if (runnable() || is_deprecated() || hidden) return false;
  return std::all_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->is_additional_help_topic(); });
}

// ---- Flags ----

Flag& Command::help_flag() const {
  if (Flag* own = local_.find("help")) return *own;
  if (Flag* own = persistent_.find("help")) return *own;
  // Another flag that uses -h keeps the letter.
  bool h_taken = local_.find_short('h') || persistent_.find_short('h');
  for (const Command* p = parent_; p && !h_taken; p = p->parent_) h_taken = p->persistent_.find_short('h');
  const char want = h_taken ? '\0' : 'h';
  const std::string usage = "help for " + name();
  if (!help_flag_ || help_flag_->shorthand() != want || help_flag_->usage() != usage) {
    const bool was_given = help_flag_ && help_flag_->as_bool();
    help_flag_ = std::make_unique<Flag>("help", want, FlagType::Bool, false, usage);
    if (was_given) help_flag_->set("true").ignore();  // a boolean flag takes "true"
  }
  return *help_flag_;
}

Flag* Command::lookup_flag(std::string_view name) const {
  if (Flag* f = local_.find(name)) return f;
  if (Flag* f = persistent_.find(name)) return f;
  if (name == "help") return &help_flag();
  for (const Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->persistent_.find(name)) return f;
  }
  return nullptr;
}

Flag* Command::lookup_short(char shorthand) const {
  if (!shorthand) return nullptr;
  if (Flag* f = local_.find_short(shorthand)) return f;
  if (Flag* f = persistent_.find_short(shorthand)) return f;
  for (const Command* p = parent_; p; p = p->parent_) {
    // A flag shadowed by a nearer one of the same name is gone, letter and all.
    Flag* f = p->persistent_.find_short(shorthand);
    if (f && lookup_flag(f->name()) == f) return f;
  }
  Flag& help = help_flag();
  if (help.shorthand() == shorthand) return &help;
  return nullptr;
}

std::vector<Flag*> Command::declared_flags() const {
  std::vector<Flag*> out;
  for (const auto& f : local_.all()) out.push_back(f.get());
  for (const auto& f : persistent_.all()) {
    if (!local_.find(f->name())) out.push_back(f.get());
  }
  return out;
}

std::vector<Flag*> Command::local_flags() const {
  std::vector<Flag*> out = declared_flags();
  Flag& help = help_flag();
  if (std::find(out.begin(), out.end(), &help) == out.end()) out.push_back(&help);
  std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  return out;
}

std::vector<Flag*> Command::inherited_flags() const {
  std::vector<Flag*> out;
  std::set<std::string> seen;
  for (Flag* f : declared_flags()) seen.insert(f->name());
  seen.insert("help");
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_.all()) {
      if (seen.insert(f->name()).second) out.push_back(f.get());
    }
  }
  return out;
}

void Command::reset_flags_recursive() {
  local_.reset_all();
  persistent_.reset_all();
  if (help_flag_) help_flag_->reset();
  for (auto& c : children_) c->reset_flags_recursive();
}

// ---- Writers ----

Writer Command::out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_;
  }
  return errout::write;
}

Writer Command::err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return c->err_;
  }
  return errout::write;
}

// ---- One run ----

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
  if (!cmd->args && !cmd->children().empty() && !cmd->parent()) {
    const Args words = strip_flags(rest, *cmd);
    if (!words.empty()) {
      return {
          cmd, rest,
          Error("unknown command " + gotext::quote(words[0]) + " for " + gotext::quote(cmd->command_path()))};
    }
  }
  return {cmd, rest, std::nullopt};
}

namespace {

// Go's %q of a single byte widened to a rune.
std::string rune_quote(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c >= 0x80) {
    std::string utf8;
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
    const std::string q = gotext::quote(utf8);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  const std::string q = gotext::quote(std::string(1, ch));
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string flag_display_name(const Flag& f) {
  if (f.shorthand()) return std::string("-") + f.shorthand() + ", --" + f.name();
  return "--" + f.name();
}

Status set_flag(Flag& f, const std::string& value) {
  if (auto e = f.set(value)) {
    return Error("invalid argument " + gotext::quote(value) + " for " + gotext::quote(flag_display_name(f)) +
                 " flag: " + e->text());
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
    cmd.out()("Command " + gotext::quote(cmd.name()) + " is deprecated, " + cmd.deprecated + "\n");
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

Status Command::execute(const Args& args) {
  if (parent_) return root().execute(args);
  if (!defaults_added_) {
    Runner::add_defaults(*this);
    defaults_added_ = true;
  }
  Runner::Found found = Runner::find(*this, args);
  executed_ = found.cmd;
  if (found.error) {
    if (!Runner::silenced(*found.cmd, &Command::silence_errors)) {
      err()("Error: " + found.error->text() + "\n");
      err()("Run '" + found.cmd->command_path() + " --help' for usage.\n");
    }
    return found.error;
  }
  Status status = Runner::run(*found.cmd, found.rest);
  // A handler may run the tree again (the MCP server does): this run's
  // command is the one to report.
  executed_ = found.cmd;
  if (status && !status->is_reported()) {
    // A handler's failure may carry a server's words.
    if (!Runner::silenced(*found.cmd, &Command::silence_errors))
      err()("Error: " + text::terminal_safe(status->text()) + "\n");
    if (!Runner::silenced(*found.cmd, &Command::silence_usage)) err()(found.cmd->usage_text() + "\n");
  }
  return status;
}

Status Command::rerun(const Args& args) {
  Command& top = root();
  top.reset_flags_recursive();
  return top.execute(args);
}

}  // namespace rz::cli
