// `status` and `version`: the health and the version of the selected
// database's Milvus endpoint.
#include <string>

#include "lumbra/commands/commands.h"
#include "lumbra/commands/handler.h"
#include "lumbra/replies.h"

namespace rz::lumbra {
namespace {

// Printed by version before any connection is attempted.
constexpr const char* kCliVersion = "0.1.0";

Result<mv::CheckHealthResponse> check_health(LumbraClient& c) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::CheckHealth, mv::CheckHealthRequest()));
}

Result<mv::GetVersionResponse> get_version(LumbraClient& c) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::GetVersion, mv::GetVersionRequest()));
}

// Joins the reasons with single blanks inside brackets: reasons a and b give "[a b]", and no
// reasons give "[]".
std::string reasons_text(const mv::CheckHealthResponse& r) {
  std::string out = "[";
  for (int i = 0; i < r.reasons_size(); ++i) out += (i ? " " : "") + r.reasons(i);
  return out + "]";
}

Status run_status(Tree& tree) {
  // Configured passes the configured database name unchanged, even when it is empty.
  return run_connected(tree, {.db = DbChoice::Configured}, [](Session& s) -> Status {
    auto health = check_health(s.client);
    if (!health) return s.p.failure("Failed to check health: " + health.error().text());
    if (s.p.json()) return s.p.reply(*health);
    // One row: "true" or "false" from ishealthy, with the joined reasons next to it.
    return s.p.table({"Status", "Reason"}, {{health->ishealthy() ? "true" : "false", reasons_text(*health)}});
  });
}

Status run_version(Tree& tree) {
  // Its own version comes first, whatever the settings and the server say.
  (void)Printer(Format::Table, tree.seams.err).line(std::string("lumbra CLI version: ") + kCliVersion);
  // A failed connection prints a Warning line, but still ends the command with status 1.
  Layout layout{.db = DbChoice::Configured, .connect_failure = [](const std::string& why) {
                  return "Warning: Could not connect to cluster (" + why + ")";
                }};
  return run_connected(tree, layout, [](Session& s) -> Status {
    auto version = get_version(s.client);
    if (!version) return s.p.failure("Failed to get remote cluster version: " + version.error().text());
    // The body never checks json(), so -o json prints the same text.
    return s.p.line("Remote lumbra cluster version: " + version->version());
  });
}

}  // namespace

void add_status(cli::Command& root, const TreePtr& tree) {
  auto& cmd = root.add(std::make_unique<cli::Command>("status", "Check the status of the lumbra deployment"));
  // Each run loads settings and connects afresh through run_status.
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status { return run_status(*tree); };
}

void add_version(cli::Command& root, const TreePtr& tree) {
  auto& cmd =
      root.add(std::make_unique<cli::Command>("version", "Print the CLI version and remote cluster version"));
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status { return run_version(*tree); };
}

}  // namespace rz::lumbra
