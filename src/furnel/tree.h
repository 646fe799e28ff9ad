#pragma once
// What the commands of one built compute tree share: its settings (flags,
// store) and its seams to the world (clock, sleep, standard error, standard
// input). Every command's handler captures the tree it belongs to, so two
// trees built in one process (tests, MCP) never see each other's state.
#include <memory>

#include "cli/command.h"
#include "core/error.h"
#include "core/seams.h"
#include "furnel/client.h"
#include "furnel/printer.h"
#include "furnel/settings.h"

namespace rz::furnel {

struct Tree {
  Settings settings;
  Seams seams = real_seams();

  // The printer of the --output flag's value as given, writing failures to
  // the seams' standard error.
  Printer printer() const { return Printer(parse_format(settings.output_flag()), seams.err); }
  // A client for this run's resolved Config.
  Result<std::unique_ptr<Client>> new_client() const {
    return Client::create(settings.get_config(), seams.err);
  }
};

using TreePtr = std::shared_ptr<Tree>;

// The root command "furnel" over `tree`, with every group attached and the
// tree's settings initialiser registered (root_command() makes a fresh tree).
// Tests use it to run the tree with commands of their own.
std::unique_ptr<cli::Command> build_root(const TreePtr& tree);

}  // namespace rz::furnel
