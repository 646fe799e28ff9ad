/*
 * Builds the "auth" command with its login, logout and status children, plus a top-level "login"
 * alias for service accounts. Each run handler makes a default context and passes the real work to
 * the login functions. A failure prints one "Error:" line and exits with status 1 through fail,
 * which never returns. So every handler that returns at all returns an empty Status, and the
 * command framework never sees or prints an error. refresh_token only forwards to the stored-token
 * refresh.
 */
#include "shell/auth/commands.h"

#include "core/env.h"
#include "core/exit.h"
#include "shell/auth/login.h"

namespace rz::shell::auth {
namespace {

constexpr const char* kAuthLong =
    "Manage CLI credentials.\n"
    "\n"
    "  tavri auth login                    # log in through the browser\n"
    "  tavri auth login --service-account-id ID --service-account-secret SECRET\n"
    "                                      # log in as a service account\n"
    "  TAVRI_SERVICE_ACCOUNT_ID=ID TAVRI_SERVICE_ACCOUNT_SECRET=SECRET tavri auth login\n"
    "                                      # the same, credentials from the environment (CI)\n"
    "  tavri auth status                   # show who is logged in\n"
    "  tavri auth logout                   # clear stored credentials";

constexpr const char* kLoginLong =
    "Authenticate with tavri.\n"
    "\n"
    "Without flags or environment variables this opens a browser to log you in as a user (device flow).\n"
    "For non-interactive and CI use, give service-account credentials with --service-account-id and\n"
    "--service-account-secret, or with the environment variables TAVRI_SERVICE_ACCOUNT_ID and\n"
    "TAVRI_SERVICE_ACCOUNT_SECRET.";

constexpr const char* kTip =
    "Tip: prefer `tavri auth login --service-account-id ID --service-account-secret SECRET` (or env vars "
    "TAVRI_SERVICE_ACCOUNT_ID / TAVRI_SERVICE_ACCOUNT_SECRET). This alias still works.\n";

// The shell's own failures: one error line, status 1, no usage text.
[[noreturn]] void fail(const Context& ctx, const Error& err) {
  ctx.err("Error: " + err.text() + "\n");
  exit_process(1);
}

// The flag wins only when it is set and non-empty. Otherwise the environment variable is used, and
// an unset variable gives "", so a flag passed as an empty string falls back to the environment.
std::string flag_or_env(cli::Command& cmd, const char* flag, const char* env) {
  if (cli::Flag* f = cmd.flags().find(flag); f && !f->as_string().empty()) return f->as_string();
  return env::get_or(env, "");
}

Status run_auth_login(cli::Command& cmd, const cli::Args&) {
  const Context ctx = default_context();
  const std::string id = flag_or_env(cmd, "service-account-id", "TAVRI_SERVICE_ACCOUNT_ID");
  const std::string secret = flag_or_env(cmd, "service-account-secret", "TAVRI_SERVICE_ACCOUNT_SECRET");
  // Dereferenced without a null check: this relies on auth_command registering "web" on this
  // command.
  const bool web = cmd.flags().find("web")->as_bool();
  Status result;
  // Order of cases: --web forces the device flow even when both credentials are present; neither
  // gives the device flow; both give a service-account login; only one of the two (for example an
  // id with no secret) is an error.
  if (web || (id.empty() && secret.empty())) {
    result = login_with_device_flow(ctx);
  } else if (!id.empty() && !secret.empty()) {
    result = login_with_service_account(ctx, id, secret);
  } else {
    result = Error("--service-account-id and --service-account-secret must be provided together");
  }
  // A Status that tests true holds an error, so any failure ends the process here.
  if (result) fail(ctx, *result);
  return {};
}

Status run_top_level_login(cli::Command&, const cli::Args& args) {
  const Context ctx = default_context();
  // The tip goes to the error stream, so standard output keeps only what the login prints.
  ctx.err(kTip);
  // args[0] and args[1] exist because login_command requires exactly two arguments.
  if (auto err = login_with_service_account(ctx, args[0], args[1])) fail(ctx, *err);
  return {};
}

Status run_logout(cli::Command&, const cli::Args&) {
  const Context ctx = default_context();
  if (auto err = logout(ctx)) fail(ctx, *err);
  return {};
}

Status run_status(cli::Command&, const cli::Args&) {
  const Context ctx = default_context();
  auto shown = print_status(ctx);
  if (!shown) fail(ctx, shown.error());
  // print_status succeeded but reported false, so the exit status is 1 with no "Error:" line.
  if (!*shown) exit_process(1);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> auth_command() {
  auto auth = std::make_unique<cli::Command>("auth", "Authenticate the CLI (login, status, logout)");
  auth->long_help = kAuthLong;

  auto login = std::make_unique<cli::Command>(
      "login", "Log in via browser (default) or with service account credentials");
  login->long_help = kLoginLong;
  login->args = cli::no_args();
  login->run = run_auth_login;
  // No short letter, and an empty default, so an unset flag lets flag_or_env fall back to the
  // environment.
  login->flags().add_string("service-account-id", '\0', "",
                            "Service account client ID (or set TAVRI_SERVICE_ACCOUNT_ID)");
  login->flags().add_string("service-account-secret", '\0', "",
                            "Service account client secret (or set TAVRI_SERVICE_ACCOUNT_SECRET)");
  login->flags().add_bool("web", '\0', false,
                          "Force browser/device flow even if service account env vars are set");
  auth->add(std::move(login));

  auto logout_cmd =
      std::make_unique<cli::Command>("logout", "Clear stored credentials and revoke the refresh token");
  logout_cmd->args = cli::no_args();
  logout_cmd->run = run_logout;
  auth->add(std::move(logout_cmd));

  auto status = std::make_unique<cli::Command>("status", "Show current login status");
  status->args = cli::no_args();
  status->run = run_status;
  auth->add(std::move(status));
  return auth;
}

std::unique_ptr<cli::Command> login_command() {
  auto login =
      std::make_unique<cli::Command>("login [service_account_id] [service_account_secret]",
                                     "(alias) Service account login \u2014 prefer `tavri auth login`");
  // Exactly two positional arguments, which run_top_level_login indexes without checking.
  login->args = cli::exact_args(2);
  login->run = run_top_level_login;
  return login;
}

void refresh_token() { refresh_stored_token(default_context()); }

}  // namespace rz::shell::auth
