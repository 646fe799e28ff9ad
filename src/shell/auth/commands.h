#pragma once
#include <memory>

#include "cli/command.h"

namespace rz::shell::auth {

// "auth" with its children login, logout, status (in this order).
std::unique_ptr<cli::Command> auth_command();
// The top-level "login" shortcut for service accounts.
std::unique_ptr<cli::Command> login_command();

// Refreshes the stored access token before a command runs. Never fails
// visibly; bounded in time.
void refresh_token();

}  // namespace rz::shell::auth
