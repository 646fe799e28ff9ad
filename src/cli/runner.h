#pragma once
// The steps of one command line (inside the command library only).
#include "cli/command.h"

namespace rz::cli {

class Runner {
 public:
  struct Found {
    Command* cmd;
    Args rest;     // the arguments left for the command (flags and positionals)
    Status error;  // an unknown word at the top root
  };

  // Walks the non-flag words from `root` to the deepest command they name.
  static Found find(Command& root, const Args& args);
  // Sets the flags named in `args` on `cmd`; returns the positional words.
  static Result<Args> parse_flags(Command& cmd, const Args& args);
  // Everything after finding the command: see the run order in command.h.
  static Status run(Command& cmd, const Args& args);
  // The help and completion commands, once per tree (beside the help
  // command, in help.cpp).
  static void add_defaults(Command& root);
  // True when `cmd` or the top root carries `mark`.
  static bool silenced(const Command& cmd, bool Command::*mark);

 private:
  static bool takes_value(const Command& cmd, const std::string& arg);
  static Args strip_flags(const Args& args, const Command& cmd);
  static Args minus_first(const Args& args, const std::string& word, const Command& cmd);
};

}  // namespace rz::cli
