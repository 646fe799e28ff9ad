// `status` and `version`: the health and the version of the selected
// database's Milvus endpoint.
#include <string>

#include "lumbra/commands/commands.h"
#include "lumbra/replies.h"

namespace rz::lumbra {
namespace {

constexpr const char* kCliVersion = "0.1.0";

Result<mv::CheckHealthResponse> check_health(LumbraClient& c) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::CheckHealth, mv::CheckHealthRequest()));
}

Result<mv::GetVersionResponse> get_version(LumbraClient& c) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::GetVersion, mv::GetVersionRequest()));
}

std::string reasons_text(const mv::CheckHealthResponse& r) {
  std::string out = "[";
  for (int i = 0; i < r.reasons_size(); ++i) out += (i ? " " : "") + r.reasons(i);
  return out + "]";
}

Status run_status(Tree& tree) {
  // A settings failure is not shown: the defaults serve.
  (void)tree.settings.InitConfig();
  const Config& config = tree.settings.config();
  Printer p = tree.printer();
  auto client = tree.connect(config.GetAddress(), config.db_name);
  if (!client) return p.failure("Connection error: " + client.error().text());
  auto health = check_health(**client);
  if (!health) return p.failure("Failed to check health: " + health.error().text());
  if (p.json()) return p.reply(*health);
  return p.table({"Status", "Reason"}, {{health->ishealthy() ? "true" : "false", reasons_text(*health)}});
}

Status run_version(Tree& tree) {
  // Its own version comes first, whatever the settings and the server say.
  (void)Printer(Format::Table, tree.seams.err).line(std::string("lumbra CLI version: ") + kCliVersion);
  (void)tree.settings.InitConfig();
  const Config& config = tree.settings.config();
  Printer p = tree.printer();
  auto client = tree.connect(config.GetAddress(), config.db_name);
  if (!client) return p.failure("Warning: Could not connect to cluster (" + client.error().text() + ")");
  auto version = get_version(**client);
  if (!version) return p.failure("Failed to get remote cluster version: " + version.error().text());
  return p.line("Remote lumbra cluster version: " + version->version());
}

}  // namespace

void add_status(cli::Command& root, const TreePtr& tree) {
  auto& cmd = root.add(std::make_unique<cli::Command>("status", "Check the status of the lumbra deployment"));
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status { return run_status(*tree); };
}

void add_version(cli::Command& root, const TreePtr& tree) {
  auto& cmd =
      root.add(std::make_unique<cli::Command>("version", "Print the CLI version and remote cluster version"));
  cmd.run = [tree](cli::Command&, const cli::Args&) -> Status { return run_version(*tree); };
}

}  // namespace rz::lumbra
