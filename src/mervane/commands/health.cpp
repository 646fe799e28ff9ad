/*
 * Implements "health": one HealthCheck call, whose status, formatted uptime and version are
 * printed through the Printer's current format. A coloured verdict line and a blank line follow.
 */
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

// The words a server uses to say it is fine.
bool healthy(const std::string& status) {
  // The match is exact and case-sensitive, so "SERVING" is not healthy. It gets the yellow line,
  // and the command still succeeds.
  return status == "ok" || status == "healthy" || status == "serving";
}

Result<pb::HealthCheckResponse> health_check(Client& c) {
  pb::HealthCheckResponse resp;
  grpc::Status st = c.mervane().HealthCheck(c.new_context().get(), pb::HealthCheckRequest(), &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_health(Tree& tree) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = health_check(**client);
  if (!resp) return p.output_error(resp.error());

  (void)p.output_data(Value::map({{"status", resp->status()},
                                  {"uptime", format_uptime(resp->uptime_seconds())},
                                  {"version", resp->version()}}));
  if (healthy(resp->status())) {
    p.colour_line(Colour::Green, "Server is healthy");
  } else {
    p.colour_line(Colour::Yellow, "Server status: " + resp->status());
  }
  p.output_raw("\n");
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> health_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("health", "Check server health");
  cmd->args = cli::arbitrary_args();
  cmd->run = [tree](cli::Command&, const cli::Args&) { return run_health(*tree); };
  return cmd;
}

}  // namespace rz::mervane
