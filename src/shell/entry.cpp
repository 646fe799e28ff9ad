#include "shell/entry.h"

#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "core/exit.h"
#include "core/output.h"
#include "core/terminal.h"
#include "furnel/root.h"
#include "lumbra/root.h"
#include "mervane/root.h"
#include "qorb/root.h"
#include "shell/auth/commands.h"
#include "shell/interceptors.h"
#include "shell/mcp/server.h"
#include "shell/spinner.h"

namespace rz::shell {
namespace {

// Exists only when standard output was a terminal at start-up.
std::unique_ptr<Spinner> g_spinner;

void stop_spinner() {
  if (g_spinner) g_spinner->stop();
}

}  // namespace

// The commands that log in or out must not first try to refresh the old
// login; a bare program name only prints help.
bool refresh_wanted(const cli::Args& args) {
  return !args.empty() && args[0] != "login" && args[0] != "auth";
}

std::unique_ptr<cli::Command> build_root(const RootExtension& extend) {
  // A run builds only the service trees it reaches. The trees register their
  // settings initialisers when they are built, and a walk builds them in the
  // order they are added here: compute, storage, workflow (the vector tree has
  // none).
  auto root = std::make_unique<cli::Command>("ruridez-evu", "A unified CLI");
  root->add(auth::auth_command());
  root->add_on_demand(furnel::kRootUse, furnel::kRootShort, furnel::root_command);
  root->add_on_demand(qorb::kRootUse, qorb::kRootShort, qorb::root_command);
  root->add(auth::login_command());
  root->add(mcp::mcp_command());
  root->add_on_demand(mervane::kRootUse, mervane::kRootShort, mervane::root_command);
  root->add_on_demand(lumbra::kRootUse, lumbra::kRootShort, lumbra::root_command);
  if (extend) extend(*root);
  return root;
}

void main(int argc, char** argv, const RootExtension& extend) {
  // A server closing a kept-alive connection must not end the process: a
  // write to it fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  out::init();
  // Both decisions look at the real standard output, so they come before
  // anything is captured.
  term::decide_at_startup();
  const cli::Args args(argv + 1, argv + argc);
  auto root = build_root(extend);

  // An interrupt or terminate ends the run through exit_process from here
  // on, the refresh included: the end removes the temporary copy of a
  // document being written, which holds the tokens. The run's own end steps
  // are set below, once what they undo is in place. The MCP server puts its
  // own orderly stop in place while it serves.
  handle_stop_signals();
  if (refresh_wanted(args)) auth::refresh_token();

  // Drawn only where someone watches: with standard error redirected
  // (`cmd 2>log`), its frames would land in the file; a dumb terminal
  // cannot take a frame back, so each would stay on the screen.
  if (term::stdout_is_tty() && term::stderr_is_tty() && !term::terminal_is_dumb()) {
    g_spinner = std::make_unique<Spinner>(Spinner::Options{.colors = term::colors_enabled()});
  }
  // Help, usage, completion scripts and the library's error lines go to
  // standard error; the first of them stops the spinner.
  root->set_out(stop_writer(stop_spinner));
  root->set_err(stop_writer(stop_spinner));
  // Lines a tree writes straight to the terminal stop it too.
  out::set_before_real_write(stop_spinner);
  install_interceptors();
  // Also run by exit_process from anywhere, so output captured before an
  // early end (a log streamed until Ctrl-C) is still written. Set last: an
  // end already under way on the stop watcher never meets a spinner or
  // layers being put in place.
  set_end_of_run_steps([] {
    stop_spinner();
    uninstall_interceptors();
  });

  Status status;
  try {
    status = root->execute(args);
  } catch (const ExitRequest& request) {
    exit_process(request.status);
  } catch (const std::exception& e) {
    // A handler that throws must not lose the output or abort the process.
    status = Error(e.what());
    root->err()("Error: " + status->text() + "\n");
  } catch (...) {
    status = Error("unexpected exception");
    root->err()("Error: " + status->text() + "\n");
  }
  exit_process(status ? status->exit_status() : 0);
}

}  // namespace rz::shell
