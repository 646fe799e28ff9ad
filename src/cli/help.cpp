// Help and usage texts, and the help and completion commands the library
// adds to every tree.
#include <algorithm>

#include "cli/command.h"
#include "cli/runner.h"
#include "cli/value_text.h"

namespace rz::cli {
namespace {

// Floor for the name column in the command and help-topic lists; a longer name widens it.
// "completion" (10 characters) stays at 11, so with the separating space its text starts two
// spaces after the name.
constexpr size_t kMinNamePadding = 11;

// Only the end: a help text's first line keeps its indentation.
std::string trim_right(std::string s) {
  // Strips trailing spaces, tabs, newlines, CR, VT and FF. This turns "More words.  \n" into "More
  // words.", so each section can add its own blank line.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// A string already at or past the width comes back unchanged, so an over-long name just pushes its
// text to the right.
std::string rpad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A back-quoted word in the help text names the value ("--file `path`"),
// otherwise the type does.
void unquote_usage(const Flag& f, std::string& varname, std::string& usage) {
  // Only the first pair of back quotes counts. "How long to `delay`" gives varname "delay" and
  // usage "How long to delay". With no closing quote the usage is kept as written and the type
  // name is used, which may be empty.
  usage = f.usage();
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      varname = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + varname + usage.substr(close + 1);
      return;
    }
  }
  varname = f.type_name();
}

// The aligned flag table: "  -o, --output string   help (default "table")".
std::string flag_usages(std::vector<Flag*> flags) {
  // Sorts by name; the vector is a copy, so the caller's order is untouched.
  std::stable_sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden()) continue;
    Line line;
    // Six spaces before "--" line long-only names up with the "  -x, --" form.
    if (f->shorthand()) {
      line.left = std::string("  -") + f->shorthand() + ", --" + f->name();
    } else {
      line.left = "      --" + f->name();
    }
    std::string varname, usage;
    unquote_usage(*f, varname, usage);
    if (!varname.empty()) line.left += " " + varname;
    // The left column is padded to maxlen + 2, so the longest entry gets three spaces. Example: "
    // -o, --output string" is 21 characters, maxlen becomes 22 and the help starts at column 24.
    // Hidden flags were skipped above, so they never widen it.
    maxlen = std::max(maxlen, line.left.size() + 1);
    line.right = usage;
    // Zero defaults are left out. String defaults are quoted ("table"); others print their text as
    // is, e.g. [a,b] for a list.
    if (!f->default_is_zero()) {
      if (f->type() == FlagType::String) {
        line.right += " (default " + value_text::quote(f->default_text()) + ")";
      } else {
        line.right += " (default " + f->default_text() + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  // Continuation lines of a multi-line usage are indented to the same column where the first
  // line's help starts.
  const std::string indent(maxlen + 2, ' ');
  for (const Line& line : lines) {
    out += line.left;
    out.append(maxlen - line.left.size() + 2, ' ');
    // Lines after the first of a multi-line usage line up under its start.
    size_t from = 0;
    // Each piece is copied with its newline, then the indent; the last piece is appended after the
    // loop.
    for (size_t nl; (nl = line.right.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.append(line.right, from, nl + 1 - from);
      out += indent;
    }
    out.append(line.right, from);
    out += '\n';
  }
  return out;
}

// Decides whether a flag section, or " [flags]", appears at all.
bool any_visible(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden(); });
}

// A list of words in brackets, space-separated, each in back quotes, or
// quoted with escapes when it holds a back quote or a control character
// other than tab: [`a` `b`].
std::string raw_quote_list(const Args& words) {
  // Example: words "a b" and "x`y" give [`a b` followed by the second word through
  // value_text::quote].
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    const bool raw_ok = std::none_of(w.begin(), w.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == '`' || (u < 0x20 && c != '\t') || u == 0x7F;
    });
    out += raw_ok ? "`" + w + "`" : value_text::quote(w);
  }
  return out + "]";
}

}  // namespace

std::string Command::use_line() const {
  // " [flags]" is added only when some visible local or inherited flag exists and the use text
  // does not already contain it.
  std::string line = parent_ ? parent_->command_path() + " " + use : use;
  const bool has_flags = any_visible(local_flags()) || any_visible(inherited_flags());
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::usage_text() const {
  std::string out = "Usage:";
  // Help lists sub-commands without building those that come later.
  const auto& listing = listed();
  // Sections follow a fixed order: usage lines, aliases, examples, commands, flags, global flags,
  // topics, footer. A runnable command with children gets both usage lines.
  const std::vector<Command*> sorted = sorted_listed();
  const bool subs = has_available_subcommands();
  if (runnable()) out += "\n  " + use_line();
  if (subs) out += "\n  " + command_path() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subs) {
    size_t pad = kMinNamePadding;
    // The width counts every listed child, including ones left out below, such as hidden or
    // deprecated commands.
    for (const auto& c : listing) pad = std::max(pad, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      // "help" is printed even when it is not available.
      if (c->is_available() || c->name() == "help")
        out += "\n  " + rpad(c->name(), pad) + " " + c->short_help;
    }
  }
  const std::vector<Flag*> local = local_flags();
  if (any_visible(local)) out += "\n\nFlags:\n" + trim_right(flag_usages(local));
  const std::vector<Flag*> inherited = inherited_flags();
  if (any_visible(inherited)) out += "\n\nGlobal Flags:\n" + trim_right(flag_usages(inherited));
  const bool topics = std::any_of(listing.begin(), listing.end(),
                                  [](const auto& c) { return c->is_additional_help_topic(); });
  if (topics) {
    size_t pad = kMinNamePadding;
    // Here the width comes from full command paths, e.g. "ruridez-evu furnel topic" (24).
    for (const auto& c : listing) pad = std::max(pad, c->command_path().size());
    out += "\n\nAdditional help topics:";
    for (const Command* c : sorted) {
      if (c->is_additional_help_topic()) out += "\n  " + rpad(c->command_path(), pad) + " " + c->short_help;
    }
  }
  if (subs)
    out += "\n\nUse \"" + command_path() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

std::string Command::help_text() const {
  std::string out;
  // Long help wins over short help. Usage is added only for a runnable command or one with listed
  // children, so a bare topic prints only its text.
  const std::string& text = long_help.empty() ? short_help : long_help;
  if (!text.empty()) out = trim_right(text) + "\n\n";
  if (runnable() || !listed().empty()) out += usage_text();
  return out;
}

namespace {

std::unique_ptr<Command> help_command(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " + root.name() +
                    " help [path to command] for full details.";
  // Resolves the arguments from the root, not from the help command itself. On failure it prints
  // the message and the root's usage, then returns an error already marked as reported.
  help->run = [](Command& self, const Args& args) -> Status {
    Command& top = self.root();
    const Runner::Found found = Runner::find(top, args);
    if (found.error) {
      self.out()("Unknown help topic " + raw_quote_list(args) + "\n");
      top.out()(top.usage_text());
      // Already told in its own words; the status still says it failed.
      return Error("unknown help topic " + raw_quote_list(args)).reported();
    }
    found.cmd->out()(found.cmd->help_text());
    return std::nullopt;
  };
  return help;
}

// One row per shell: its name, the generator for the whole tree, and setup instructions.
struct ShellScript {
  const char* shell;
  std::string (*generate)(const Command&);
  const char* how_to;  // %1 is replaced by the program name
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Advancing by the replacement's length keeps the loop from rescanning inserted text, even if
  // that text contains `from` again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// A parent "completion" command with one child per shell. Neither the parent nor any child accepts
// arguments.
std::unique_ptr<Command> completion_command(Command& root) {
  const std::string prog = root.name();
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->long_help = "Generate the autocompletion script for " + prog +
                          " for the specified shell.\n"
                          "See each sub-command's help for details on how to use the generated script.\n";
  completion->args = no_args();
  static const ShellScript kShells[] = {
      {"bash", bash_completion,
       "To load completions in your current shell session:\n\n"
       "\tsource <(%1 completion bash 2>&1)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t%1 completion bash > ~/.local/share/bash-completion/completions/%1 2>&1\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"zsh", zsh_completion,
       "If shell completion is not already enabled in your environment you will need\n"
       "to enable it.  You can execute the following once:\n\n"
       "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(%1 completion zsh 2>&1)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t%1 completion zsh > \"${fpath[1]}/_%1\" 2>&1\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"fish", fish_completion,
       "To load completions in your current shell session:\n\n"
       "\t%1 completion fish 2>&1 | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t%1 completion fish > ~/.config/fish/completions/%1.fish 2>&1\n\n"
       "You will need to start a new shell for this setup to take effect.\n"},
      {"powershell", powershell_completion,
       "To load completions in your current shell session:\n\n"
       "\t%1 completion powershell 2>&1 | Out-String | Invoke-Expression\n\n"
       "To load completions for every new session, add the output of the above command\n"
       "to your powershell profile.\n"},
  };
  for (const ShellScript& sh : kShells) {
    auto cmd = std::make_unique<Command>(sh.shell,
                                         std::string("Generate the autocompletion script for ") + sh.shell);
    cmd->long_help = std::string("Generate the autocompletion script for the ") + sh.shell + " shell.\n\n" +
                     replace_all(sh.how_to, "%1", prog);
    cmd->args = no_args();
    auto generate = sh.generate;
    // Each child writes the script generated from the root, whichever command it sits under.
    cmd->run = [generate](Command& self, const Args&) -> Status {
      self.out()(generate(self.root()));
      return std::nullopt;
    };
    completion->add(std::move(cmd));
  }
  return completion;
}

}  // namespace

void Runner::add_defaults(Command& root) {
  // A root without sub-commands gets neither.
  if (root.listed().empty()) return;
  // A child the program already named "help" or "completion" is kept, and the default is not
  // added.
  if (!root.find_child("help")) {
    Command& help = root.add(help_command(root));
    help.library_help_ = true;
  }
  if (!root.find_child("completion")) root.add(completion_command(root));
}

}  // namespace rz::cli
