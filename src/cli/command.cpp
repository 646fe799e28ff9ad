#include "cli/command.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/runner.h"
#include "cli/value_text.h"
#include "core/output.h"
#include "core/text.h"

namespace rz::cli {
namespace {

// The format must take exactly two %d conversions; the count b is narrowed to int to match the
// second.
std::string arg_count_text(const char* fmt, int a, size_t b) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, static_cast<int>(b));
  return buf;
}

}  // namespace

// ---- Argument checks ----

ArgCheck no_args() {
  // The first extra argument is reported as an unknown command for this command's full path.
  return [](Command& cmd, const Args& args) -> Status {
    if (!args.empty()) {
      return Error("unknown command " + value_text::quote(args[0]) + " for " +
                   value_text::quote(cmd.command_path()));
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
    // Both bounds are inclusive: range_args(1, 2) accepts one or two arguments.
    if (args.size() < static_cast<size_t>(min) || args.size() > static_cast<size_t>(max)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "accepts between %d and %d arg(s), received %d", min, max,
                    static_cast<int>(args.size()));
      return Error(buf);
    }
    return std::nullopt;
  };
}

// ---- Tree ----

Command& Command::add(std::unique_ptr<Command> child) {
  // The parent is set before ownership moves into children_; the returned reference points at the
  // child now held there.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Only one adder is kept; a second call replaces one that has not run yet.
void Command::add_later(std::function<void(Command&)> adder) { add_children_ = std::move(adder); }

void Command::add_on_demand(std::string use_line, std::string short_text,
                            std::function<std::unique_ptr<Command>()> build) {
  auto stand_in = std::make_unique<Command>(std::move(use_line), std::move(short_text));
  stand_in->build_instead_ = std::move(build);
  add(std::move(stand_in));
}

// Commands are only ever built as non-const objects, so the lazy steps below
// may change the tree behind a const view of it.
const std::vector<std::unique_ptr<Command>>& Command::listed() const {
  if (add_children_) {
    // Taken out first: the adder calls add(), which may list the children.
    auto adder = std::move(add_children_);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly;
    // otherwise a nested listed() could run the adder a second time.
    add_children_ = nullptr;
    adder(const_cast<Command&>(*this));
  }
  return children_;
}

Command* Command::built(size_t index) const {
  auto& slot = const_cast<std::unique_ptr<Command>&>(children_[index]);
  if (slot->build_instead_) {
    std::unique_ptr<Command> real = slot->build_instead_();
    real->parent_ = const_cast<Command*>(this);
    slot = std::move(real);
  }
  return slot.get();
}

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  const size_t n = listed().size();
  for (size_t i = 0; i < n; ++i) built(i);
  return children_;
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

namespace {

// stable_sort keeps declaration order among children with equal names.
std::vector<Command*> by_name(const std::vector<std::unique_ptr<Command>>& list) {
  std::vector<Command*> out;
  for (const auto& c : list) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

}  // namespace

std::vector<Command*> Command::sorted_children() const { return by_name(children()); }
std::vector<Command*> Command::sorted_listed() const { return by_name(listed()); }

// Every name is tried before any alias, so one child's name wins over another child's alias; only
// the matching child is built.
Command* Command::find_child(std::string_view name_or_alias) const {
  const auto& subs = listed();
  for (size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->name() == name_or_alias) return built(i);
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    for (const auto& a : subs[i]->aliases) {
      if (a == name_or_alias) return built(i);
    }
  }
  return nullptr;
}

// The name is the use line up to its first space: "get <id>" gives "get".
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::command_path() const {
  // Names are joined from the root down: root "app" with child "get" gives "app get".
  if (parent_) return parent_->command_path() + " " + name();
  return name();
}

bool Command::is_available() const {
  if (hidden || is_deprecated() || library_help_) return false;
  // A stand-in, or sub-commands still to be added, promise an available command.
  return build_instead_ || add_children_ || runnable() || has_available_subcommands();
}

bool Command::has_available_subcommands() const {
  const auto& subs = listed();
  return std::any_of(subs.begin(), subs.end(), [](const auto& c) { return c->is_available(); });
}

// A command with no children passes all_of trivially, so a plain non-runnable leaf that is neither
// hidden, deprecated nor lazy counts as a help topic.
bool Command::is_additional_help_topic() const {
  if (build_instead_ || add_children_ || runnable() || is_deprecated() || hidden) return false;
  const auto& subs = listed();
  return std::all_of(subs.begin(), subs.end(), [](const auto& c) { return c->is_additional_help_topic(); });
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
  // The flag is rebuilt whenever its letter or usage no longer fits, for example after an ancestor
  // gains a persistent -h. was_given carries a "--help" already parsed over to the new flag.
  if (!help_flag_ || help_flag_->shorthand() != want || help_flag_->usage() != usage) {
    const bool was_given = help_flag_ && help_flag_->as_bool();
    help_flag_ = std::make_unique<Flag>("help", want, FlagType::Bool, false, usage);
    help_flag_->owner_ = const_cast<Command*>(this);
    if (was_given) help_flag_->set("true").ignore();  // a boolean flag takes "true"
  }
  return *help_flag_;
}

Flag* Command::lookup_flag(std::string_view name) const {
  if (Flag* f = local_.find(name)) return f;
  if (Flag* f = persistent_.find(name)) return f;
  // help is checked after this command's own flags but before any ancestor's, so an ancestor's
  // persistent "help" never hides the built-in one.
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
    // Example: the parent has persistent --verbose/-v and the child a local --verbose without a
    // letter; lookup_flag("verbose") returns the child's flag, so -v finds nothing from the
    // parent.
    if (f && lookup_flag(f->name()) == f) return f;
  }
  // The help letter is checked last, after every declared flag up the tree.
  Flag& help = help_flag();
  if (help.shorthand() == shorthand) return &help;
  return nullptr;
}

std::vector<Flag*> Command::declared_flags() const {
  std::vector<Flag*> out;
  for (const auto& f : local_.all()) out.push_back(f.get());
  for (const auto& f : persistent_.all()) {
    // A persistent flag with a local flag of the same name is left out, so each name appears once
    // and the local one wins.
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
  // seen starts with this command's own names and help, and ancestors are walked nearest first, so
  // each inherited name comes once, from the closest ancestor.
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
  // Sub-commands not built yet hold their defaults.
  for (auto& c : children_) c->reset_flags_recursive();
}

// ---- Writers ----

Writer Command::out() const {
  // The nearest command with a writer set wins; with none in the chain, output goes to
  // errout::write, the same default err() uses.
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

Status Command::execute(const Args& args) {
  // execute always restarts from the root, whichever command it is called on, so the arguments are
  // always resolved from the top of the tree.
  if (parent_) return root().execute(args);
  if (!defaults_added_) {
    // Defaults are added once per root, on the first execution.
    Runner::add_defaults(*this);
    defaults_added_ = true;
  }
  Runner::Found found = Runner::find(*this, args);
  // Recorded even when finding fails, so executed_ names the command the error belongs to.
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
  // Statuses already marked as reported print nothing here.
  if (status && !status->is_reported()) {
    // A handler's failure may carry a server's words.
    if (!Runner::silenced(*found.cmd, &Command::silence_errors))
      err()("Error: " + text::terminal_safe(status->text()) + "\n");
    // The usage follows the error line unless usage is silenced for this command or up its chain.
    if (!Runner::silenced(*found.cmd, &Command::silence_usage)) err()(found.cmd->usage_text() + "\n");
  }
  return status;
}

Status Command::rerun(const Args& args) {
  Command& top = root();
  // Clears the given state only of flags owned by commands in this tree, leaving other trees'
  // flags alone, before running from the root again.
  Flag::reset_given([&top](const Flag& f) { return f.owner() && &f.owner()->root() == &top; });
  return top.execute(args);
}

}  // namespace rz::cli
