#include "shell/entry.h"

#include "core/exit.h"
#include "core/output.h"
#include "furnel/root.h"
#include "lumbra/root.h"
#include "mervane/root.h"
#include "qorb/root.h"
#include "shell/auth/commands.h"
#include "shell/mcp/server.h"

namespace rz::shell {

// Placeholder entry; the full road of one command lands with the shell.
std::unique_ptr<cli::Command> build_root(const RootExtension& extend) {
  auto root = std::make_unique<cli::Command>("ruridez-evu", "A unified CLI");
  root->add(auth::auth_command());
  root->add(furnel::root_command());
  root->add(qorb::root_command());
  root->add(auth::login_command());
  root->add(mcp::mcp_command());
  root->add(mervane::root_command());
  root->add(lumbra::root_command());
  if (extend) extend(*root);
  return root;
}

void main(int argc, char** argv, const RootExtension& extend) {
  out::init();
  auto root = build_root(extend);
  auto err = root->execute(cli::Args(argv + 1, argv + argc));
  exit_process(err ? err->exit_status() : 0);
}

}  // namespace rz::shell
