#pragma once
// What every service tree's root shares: run alone (or with words naming no
// sub-command) it prints the tree's banner and its help; below it, each
// command shows the banner first.
#include <string_view>

#include "cli/command.h"

namespace rz::cli {

// A handler that prints `art` as the banner, then the command's help.
Handler banner_and_help(std::string_view art);

// A persistent pre-run step for `root` that prints the banner before every
// command below it (the root's own handler prints it itself).
Handler banner_below(const Command* root, std::string_view art);

}  // namespace rz::cli
