#pragma once
// What the commands of one built workflow tree share: its settings (flags,
// store), the current settings record the pre-run loads, and its seams to
// the world (clock, sleep, standard error, standard input). Every handler
// captures the tree it belongs to, so two trees built in one process (tests,
// MCP) never see each other's state.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "core/seams.h"
#include "mervane/client.h"
#include "mervane/printer.h"
#include "mervane/settings.h"

namespace rz::mervane {

struct Tree {
  Settings settings;
  Seams seams = real_seams();
  // The settings of the last command that loaded them; absent until a
  // pre-run loads them and after a failed load. Lives on between runs of
  // the tree in one process (MCP), as offline commands expect.
  std::optional<Config> current;
  // Commands whose pre-run loads no settings (they read the file themselves
  // or need none); the library's help command is always one.
  std::vector<const cli::Command*> offline;

  void mark_offline(const cli::Command& cmd) { offline.push_back(&cmd); }
  bool is_offline(const cli::Command& cmd) const {
    return cmd.is_help_command() || std::find(offline.begin(), offline.end(), &cmd) != offline.end();
  }

  // The printer of the current settings' output format ("table" when there
  // are none, as in an offline command).
  Printer printer() const { return Printer(parse_format(current ? current->output : ""), seams.err); }

  // A client for the current settings. Fails without them: "config not
  // loaded — run 'mervane config init' or 'ruridez-evu login' first".
  Result<std::unique_ptr<Client>> new_client() const {
    if (!current) return Error("config not loaded — run 'mervane config init' or 'ruridez-evu login' first");
    return Client::create(*current, seams.err);
  }
};

using TreePtr = std::shared_ptr<Tree>;

// The root command "mervane" over `tree`, with every group attached and the
// tree's settings initialiser registered (root_command() makes a fresh tree).
// Tests use it to run the tree with commands of their own.
std::unique_ptr<cli::Command> build_root(const TreePtr& tree);

}  // namespace rz::mervane
