#pragma once
// The command library: command records, the run order of one command line,
// help and usage text, the help and completion commands, and a walk of the
// tree. Parsing, error texts and the help layout are those that users of
// the platform's other command-line tools already know.
//
// Run order of Command::execute on a root:
//   find the command by its non-flag words -> parse flags -> -h/--help prints
//   help and succeeds -> a command without a handler prints its help and
//   succeeds -> the settings initialisers (registration order) -> required
//   flags -> the argument check -> the nearest persistent pre-run step (own
//   or closest ancestor's, one only) -> the handler.
// A failure not already reported (Error::is_reported) is printed as
// "Error: <text>\n" followed by the usage text and a blank line through the
// root's error writer. silence_errors / silence_usage suppress either part
// when set on the command that ran or on the top root (a mark on a group in
// between does not reach its sub-commands). An unknown command at the root
// prints the hint "Run '<root> --help' for usage.\n" instead of the usage.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"
#include "core/error.h"

namespace rz::cli {

class Command;

// Receives bytes; help, usage, completion scripts and error lines go here.
using Writer = std::function<void(std::string_view)>;
using Args = std::vector<std::string>;
using Handler = std::function<Status(Command& cmd, const Args& args)>;
using ArgCheck = std::function<Status(Command& cmd, const Args& args)>;

// Argument checks with the usual texts.
ArgCheck no_args();  // unknown command "X" for "<path>"
ArgCheck arbitrary_args();
ArgCheck exact_args(int n);             // accepts %d arg(s), received %d
ArgCheck minimum_args(int n);           // requires at least %d arg(s), only received %d
ArgCheck maximum_args(int n);           // accepts at most %d arg(s), received %d
ArgCheck range_args(int min, int max);  // accepts between %d and %d arg(s), received %d

// Settings initialisers run before every runnable command (see above), in
// registration order. Process-wide.
void on_initialize(std::function<void()> fn);
void clear_initializers();  // tests only

class Command {
 public:
  // Record fields, set directly by the tree that builds the command.
  std::string use;  // first word is the name
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  std::string deprecated;  // non-empty marks the command deprecated (the text is shown when used)
  Handler run;             // none: the command prints its help
  Handler persistent_pre_run;
  ArgCheck args;                // none: any arguments (a root with children rejects unknown words)
  bool silence_errors = false;  // no "Error:" line from the library (see the top of this file)
  bool silence_usage = false;   // no usage text after an error

  Command() = default;
  Command(std::string use_line, std::string short_text)
      : use(std::move(use_line)), short_help(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Tree.
  Command& add(std::unique_ptr<Command> child);  // returns the child
  // Sub-commands added on first need (their help, a search for one of them,
  // a walk of the tree) rather than now: a run builds only the branches it
  // reaches, which is most of a short run's start-up cost. `adder` receives
  // this command and adds the sub-commands with add(); at least one of them
  // must be available, so that the parent's help lists this command without
  // building them.
  void add_later(std::function<void(Command&)> adder);
  // A sub-command that stands as its use line and short help until it is
  // needed: help lists it from those; finding it by name, or a walk of the
  // tree, builds it with `build` and puts the result in its place. What
  // `build` returns must be runnable, with the same use line and short help.
  void add_on_demand(std::string use_line, std::string short_text,
                     std::function<std::unique_ptr<Command>()> build);
  Command* parent() const { return parent_; }
  Command& root();
  const Command& root() const;
  // Every sub-command, built (see add_later and add_on_demand).
  const std::vector<std::unique_ptr<Command>>& children() const;
  std::vector<Command*> sorted_children() const;  // by name
  Command* find_child(std::string_view name_or_alias) const;

  std::string name() const;          // first word of use
  std::string command_path() const;  // "ruridez-evu furnel app list"
  std::string use_line() const;      // path of the parent + use

  bool runnable() const { return static_cast<bool>(run); }
  bool is_deprecated() const { return !deprecated.empty(); }
  // Not hidden, not deprecated, and runnable or with available sub-commands
  // (the help command counts as not available).
  bool is_available() const;
  bool has_available_subcommands() const;
  bool is_help_command() const { return library_help_; }
  // A group without a handler whose sub-commands (if any) are such groups
  // too: help lists it under "Additional help topics".
  bool is_additional_help_topic() const;

  // Flags.
  FlagSet& flags() { return local_; }                  // this command only
  FlagSet& persistent_flags() { return persistent_; }  // this command and its descendants
  // A flag visible to this command: local, own persistent, or inherited from
  // an ancestor's persistent flags (nearest first). Null when unknown.
  Flag* lookup_flag(std::string_view name) const;
  Flag* lookup_short(char shorthand) const;
  // Flags declared on this command (local and own persistent), in
  // declaration order. The built-in help flag is not among them.
  std::vector<Flag*> declared_flags() const;
  // The flags help lists under "Flags:": the declared ones and the help flag,
  // sorted by name.
  std::vector<Flag*> local_flags() const;
  // Ancestors' persistent flags (nearest first wins a name), minus those a
  // flag of this command shadows.
  std::vector<Flag*> inherited_flags() const;
  // The built-in -h/--help flag every command has (without the letter when
  // another visible flag uses -h). A command that declares its own "help"
  // flag uses that one instead.
  Flag& help_flag() const;
  // Resets every flag of this command and its descendants to its default and
  // clears its "given" mark.
  void reset_flags_recursive();

  // Writers. A command without its own writer uses its parent's; the root's
  // default writes to standard error.
  void set_out(Writer w) { out_ = std::move(w); }
  void set_err(Writer w) { err_ = std::move(w); }
  Writer out() const;
  Writer err() const;

  // Help and usage texts in the conventional layout.
  std::string help_text() const;   // long (or short) description, blank line, usage text
  std::string usage_text() const;  // "Usage:" ... footer

  // Runs one command line (arguments without the program name) against the
  // tree of this root, adding the help and completion commands first when
  // missing. Prints the library's error line and usage as described above and
  // returns the failure (if any) for the caller to turn into an exit status.
  // The command that ran (or failed) is available through executed().
  Status execute(const Args& args);
  Command* executed() const { return executed_; }

  // Re-runs the tree with a new argument list: resets every flag of the
  // tree that was given since its last reset first, so that nothing leaks
  // from one run into the next.
  Status rerun(const Args& args);

 private:
  Command* parent_ = nullptr;
  // The sub-commands as help lists them: added, but stand-ins not built.
  const std::vector<std::unique_ptr<Command>>& listed() const;
  std::vector<Command*> sorted_listed() const;
  Command* built(size_t index) const;  // the sub-command at index, a stand-in replaced

  std::vector<std::unique_ptr<Command>> children_;
  mutable std::function<void(Command&)> add_children_;       // see add_later
  std::function<std::unique_ptr<Command>()> build_instead_;  // set on a stand-in (add_on_demand)
  FlagSet local_{this};
  FlagSet persistent_{this};
  Writer out_;
  Writer err_;
  Command* executed_ = nullptr;
  bool defaults_added_ = false;
  bool library_help_ = false;  // the help command the library added
  mutable std::unique_ptr<Flag> help_flag_;
  friend class Runner;
};

// Generated completion scripts for the tree under `root`.
std::string bash_completion(const Command& root);
std::string zsh_completion(const Command& root);
std::string fish_completion(const Command& root);
std::string powershell_completion(const Command& root);

}  // namespace rz::cli
