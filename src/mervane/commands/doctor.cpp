// doctor: diagnostic checks of the settings, the service and the
// environment, printed as a report. Offline: it loads the settings itself so
// that a broken settings file is reported, not fatal; it never fails.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"
#include "mervane/commands/commands.h"
#include "mervane/format.h"

namespace rz::mervane {
namespace {

enum class Outcome { Ok, Warn, Fail };

// The report's check lines and their counts. Plain output whatever the
// output format; the tags are colour words of six columns each.
class Report {
 public:
  explicit Report(const Printer& p) : p_(p) {}

  void check(Outcome outcome, std::string_view name, std::string_view detail) {
    switch (outcome) {
      case Outcome::Ok:
        ++passed_;
        line(colour_word(Colour::Green, "[OK]  "), std::string(name), std::string(detail));
        break;
      case Outcome::Warn:
        ++warnings_;
        line(colour_word(Colour::Yellow, "[WARN]"), std::string(name), std::string(detail));
        break;
      case Outcome::Fail:
        ++failures_;
        line(colour_word(Colour::Red, "[FAIL]"), std::string(name), std::string(detail));
        break;
    }
  }

  // A warning about something optional: greyed out and not counted.
  void optional_warning(std::string_view name, std::string_view detail) {
    line(colour_word(Colour::Yellow, "[WARN]"), std::string(name), std::string(detail), Colour::Grey);
  }

  // The verdict as a colour line, so it reaches the terminal first, then an
  // empty line.
  void summary() const {
    if (failures_ > 0) {
      p_.colour_line(Colour::Red, std::to_string(failures_) + " check(s) failed, " +
                                      std::to_string(warnings_) + " warning(s), " + std::to_string(passed_) +
                                      " passed.");
    } else if (warnings_ == 0) {
      p_.colour_line(Colour::Green, "All checks passed.");
    } else {
      p_.colour_line(Colour::Yellow,
                     "All critical checks passed. " + std::to_string(warnings_) + " warning(s).");
    }
    p_.output_raw("\n");
  }

 private:
  // The name and detail may carry the service's or a file's words: made
  // terminal-safe before our colour goes on.
  void line(const std::string& tag, const std::string& name, const std::string& detail,
            std::optional<Colour> colour = std::nullopt) const {
    std::string shown_name = text::terminal_safe(name);
    std::string shown_detail = text::terminal_safe(detail);
    if (colour) {
      shown_name = colour_word(*colour, shown_name);
      shown_detail = colour_word(*colour, shown_detail);
    }
    p_.output_raw("  " + tag + "  " + shown_name + ": " + shown_detail + "\n");
  }

  const Printer& p_;
  int passed_ = 0;
  int warnings_ = 0;
  int failures_ = 0;
};

// Where the token came from, as far as the report can tell.
std::string token_source() {
  if (env::get("TAVRI_TOKEN")) return "TAVRI_TOKEN";
  if (env::get("MERVANE_TOKEN")) return "MERVANE_TOKEN";
  return "config";
}

// The calls take the context they run under: the two server checks share
// one deadline.

Result<pb::HealthCheckResponse> health_check(Client& c, grpc::ClientContext& ctx) {
  pb::HealthCheckResponse resp;
  grpc::Status st = c.mervane().HealthCheck(&ctx, pb::HealthCheckRequest(), &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Result<pb::ListScriptsResponse> list_one_script(Client& c, grpc::ClientContext& ctx) {
  pb::ListScriptsRequest req;
  req.set_page_size(1);
  pb::ListScriptsResponse resp;
  grpc::Status st = c.mervane().ListScripts(&ctx, req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// Server health and authentication with the settings `config`, which become
// the tree's current settings. The client is closed on return.
void check_server(Tree& tree, const Config& config, Report& r) {
  tree.current = config;
  auto client = tree.new_client();
  if (!client) {
    r.check(Outcome::Fail, "Server health", "client error: " + client.error().text());
    return;
  }
  Client& c = **client;
  // A gRPC context serves one call: the second gets the first one's
  // deadline, so both checks run within one time-out.
  auto health_ctx = c.new_context();
  auto auth_ctx = c.new_context();
  auth_ctx->set_deadline(health_ctx->deadline());

  auto health = health_check(c, *health_ctx);
  if (!health) {
    r.check(Outcome::Fail, "Server health", "unreachable: " + shorten_error(health.error().text()));
    return;
  }
  r.check(healthy_status(health->status()) ? Outcome::Ok : Outcome::Warn, "Server health", health->status());

  auto listed = list_one_script(c, *auth_ctx);
  if (listed) {
    r.check(Outcome::Ok, "Authentication", "valid");
    return;
  }
  // The error's full text names the status code ("code = Unauthenticated").
  const std::string& text = listed.error().text();
  if (text.find("Unauthenticated") != std::string::npos ||
      text.find("PermissionDenied") != std::string::npos) {
    r.check(Outcome::Fail, "Authentication", "invalid token or insufficient permissions");
  } else {
    r.check(Outcome::Warn, "Authentication", "check inconclusive: " + shorten_error(text));
  }
}

Status run_doctor(Tree& tree) {
  Printer p = tree.printer();
  Report r(p);
  p.output_raw("Mervane Doctor\n==============\n\n");

  const std::string path = config_path();
  if (files::exists(path)) {
    r.check(Outcome::Ok, "Config", path);
  } else {
    r.check(Outcome::Warn, "Config", path + " (not found — using defaults)");
  }
  auto loaded = load_config();
  if (!loaded) {
    r.check(Outcome::Fail, "Config", "failed to load: " + loaded.error().text());
    r.summary();
    return {};
  }
  // The settings a command would run with.
  Config config = std::move(*loaded);
  tree.settings.apply_overrides(config);

  if (!config.api_endpoint.empty()) {
    r.check(Outcome::Ok, "API endpoint", config.api_endpoint);
  } else {
    r.check(Outcome::Fail, "API endpoint", "not configured");
  }
  if (!config.token.empty()) {
    r.check(Outcome::Ok, "Token", "set (" + token_source() + ") " + mask_token(config.token));
  } else {
    r.check(Outcome::Warn, "Token", "not set (required for remote API)");
  }
  if (!config.org_id.empty()) {
    r.check(Outcome::Ok, "Organization", config.org_id);
  } else {
    r.check(Outcome::Warn, "Organization", "not set (required for multi-tenant API)");
  }

  if (!config.api_endpoint.empty() && !config.token.empty()) {
    check_server(tree, config, r);
  } else {
    r.check(Outcome::Warn, "Server health", "skipped (no endpoint or token)");
    r.check(Outcome::Warn, "Authentication", "skipped (no endpoint or token)");
  }

  if (!env::get("NATS_URL")) r.optional_warning("NATS", "NATS_URL not set (only needed for self-hosted)");
  p.output_raw("\n");
  r.summary();
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> doctor_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("doctor", "Check environment and connectivity");
  cmd->long_help =
      "Run diagnostic checks to verify CLI configuration, server connectivity, and authentication.";
  cmd->args = cli::arbitrary_args();
  cmd->run = [tree](cli::Command&, const cli::Args&) { return run_doctor(*tree); };
  tree->mark_offline(*cmd);
  return cmd;
}

}  // namespace rz::mervane
