#pragma once
// What the commands of one built vector tree share: its settings and its
// seams to the world. Every handler captures the tree it belongs to, so two
// trees built in one process (tests, MCP) never see each other's state.
#include <memory>
#include <string>

#include "cli/command.h"
#include "core/error.h"
#include "core/seams.h"
#include "lumbra/client.h"
#include "lumbra/printer.h"
#include "lumbra/settings.h"

namespace rz::lumbra {

struct Tree {
  Settings settings;
  Seams seams = real_seams();

  // The printer of the loaded Config's output setting.
  Printer printer() const { return Printer(parse_format(settings.config().output), seams.err); }

  // A connection to `address` with the loaded token and organisation name
  // and `db_name`; warnings go to the seams' standard error.
  Result<std::unique_ptr<LumbraClient>> connect(const std::string& address,
                                                const std::string& db_name) const {
    const Config& c = settings.config();
    return LumbraClient::connect(address, c.token, db_name, c.org_name, seams.err);
  }
};

using TreePtr = std::shared_ptr<Tree>;

// The root command "lumbra" over `tree`, with every command attached
// (root_command() makes a fresh tree). Tests use it to run the tree.
std::unique_ptr<cli::Command> build_root(const TreePtr& tree);

}  // namespace rz::lumbra
