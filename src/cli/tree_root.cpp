/*
 * Makes the two handlers a tree's root uses: one prints the banner and help, and one runs before
 * commands but skips the root.
 */
#include "cli/tree_root.h"

#include "core/banner.h"

namespace rz::cli {

Handler banner_and_help(std::string_view art) {
  // Only the view is captured, not its text, so `art` must outlive the handler.
  return [art](Command& cmd, const Args&) -> Status {
    print_banner(art);
    cmd.out()(cmd.help_text());
    return {};
  };
}

Handler banner_below(const Command* root, std::string_view art) {
  return [root, art](Command& cmd, const Args&) -> Status {
    if (&cmd != root) print_banner(art);
    return {};
  };
}

}  // namespace rz::cli
