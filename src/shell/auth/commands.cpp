#include "shell/auth/commands.h"

namespace rz::shell::auth {

// Placeholders until login lands.
std::unique_ptr<cli::Command> auth_command() {
  return std::make_unique<cli::Command>("auth", "Authenticate the CLI (login, status, logout)");
}
std::unique_ptr<cli::Command> login_command() {
  return std::make_unique<cli::Command>("login", "(alias) Service account login — prefer `tavri auth login`");
}
void refresh_token() {}

}  // namespace rz::shell::auth
