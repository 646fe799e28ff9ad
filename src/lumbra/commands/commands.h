#pragma once
// The vector tree's commands, attached to its root in table order.
#include "cli/command.h"
#include "lumbra/tree.h"

namespace rz::lumbra {

// The usage of every command's --db flag.
inline constexpr const char* kDbUsage = "Database name (overrides config active db)";

void add_collection(cli::Command& root, const TreePtr& tree);
void add_data(cli::Command& root, const TreePtr& tree);
void add_db(cli::Command& root, const TreePtr& tree);
void add_index(cli::Command& root, const TreePtr& tree);
void add_status(cli::Command& root, const TreePtr& tree);
void add_version(cli::Command& root, const TreePtr& tree);

}  // namespace rz::lumbra
